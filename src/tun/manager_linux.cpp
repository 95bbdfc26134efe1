// Creating and configuring the TUN interface on Linux: the device through
// /dev/net/tun, the address and link state with `ip`, the resolver with
// `resolvectl`.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/offload.h"
#include "tun/manager.h"

namespace tun {
namespace {

base::Error CreateError(base::Error cause) { return base::Wrap("failed to create TUN interface", std::move(cause)); }

// Sizes the interface that `device` is attached to. The name comes from the
// kernel (TUNGETIFF on our own descriptor), so no other interface can be
// hit; SIOCSIFMTU is an interface request and needs a socket to go through.
base::Status SetMTU(base::WakeableFd& device, int mtu) {
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  auto attached = device.Do(0, std::nullopt, [&](int fd) { return ::ioctl(fd, TUNGETIFF, &ifr); });
  if (!attached) {
    // A descriptor that is no TUN device (tests adopt one end of a
    // socketpair) has no interface to size.
    if (attached.error().errnum() == ENOTTY) return {};
    return base::Fail(base::Wrap("failed to set MTU", base::Error::FromErrno("ioctl", attached.error().errnum())));
  }
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return base::Fail(base::Wrap("failed to set MTU", base::Error::FromErrno("socket", errno)));
  ifr.ifr_mtu = mtu;
  int rc = ::ioctl(sock, SIOCSIFMTU, &ifr);
  int err = errno;
  ::close(sock);
  if (rc < 0) return base::Fail(base::Wrap("failed to set MTU", base::Error::FromErrno("ioctl", err)));
  return {};
}

// Newer than the kernel headers of Debian 12; the kernel ABI values.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

// An open descriptor attached to interface `name`, or the error number and
// the failing call.
struct Opened {
  int fd = -1;
  const char* call = nullptr;
  int err = 0;
};

Opened OpenDevice(const std::string& name, Manager::Format format) {
  // Close-on-exec: the `ip` and `resolvectl` children must not keep the
  // interface alive after Close.
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {-1, nullptr, errno};
  auto fail = [fd](const char* call) {
    Opened o{-1, call, errno};
    ::close(fd);
    return o;
  };
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name));
  // Bare IP packets, no packet-information header, a single queue.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (format == Manager::Format::kVirtio) ifr.ifr_flags |= IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return fail("ioctl");
  if (format == Manager::Format::kVirtio) {
    // The kernel may hand over and take TCP super-packets with the checksum
    // left to us; UDP ones too where it knows them (Linux 6.2 and later).
    const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) < 0 && ::ioctl(fd, TUNSETOFFLOAD, tcp) < 0) {
      return fail("ioctl");
    }
  }
  // Not persistent: the interface lives exactly as long as this descriptor.
  if (::ioctl(fd, TUNSETPERSIST, 0UL) < 0) return fail("ioctl");
  return {fd, nullptr, 0};
}

bool KernelHasVirtioHeader() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned features = 0;
  const bool has = ::ioctl(fd, TUNGETFEATURES, &features) == 0 && (features & IFF_VNET_HDR) != 0;
  ::close(fd);
  return has;
}

}  // namespace

base::Result<std::unique_ptr<Manager>> NewManager(const std::string& name, const std::string& ip,
                                                  base::CommandRunner runner) {
  auto format = base::KernelOffloads() && KernelHasVirtioHeader() ? Manager::Format::kVirtio : Manager::Format::kPlain;
  Opened opened = OpenDevice(name, format);
  if (opened.fd < 0 && format == Manager::Format::kVirtio) {
    // A kernel that refuses the offloads gets the device as before.
    format = Manager::Format::kPlain;
    opened = OpenDevice(name, format);
  }
  if (opened.fd < 0) {
    auto cause = opened.call ? base::Error::FromErrno(opened.call, opened.err) : base::Error::FromErrno(opened.err);
    return base::Fail(CreateError(std::move(cause)));
  }
  // Adopt releases fd on failure.
  auto manager = Manager::Adopt(opened.fd, name, ip, std::move(runner), format);
  if (!manager) return base::Fail(CreateError(manager.error()));
  return manager;
}

base::Status Manager::Create(int mtu, int prefixLength) {
  // First, so the interface is never up with the kernel's default of 1500.
  if (mtu != 0) {
    if (auto sized = SetMTU(*iface_, mtu); !sized) return sized;
  }
  auto addr =
      runner_({"ip", "addr", "add", fmt::format("{}/{}", ip_, prefixLength), "dev", name_}, base::Output::Capture);
  if (!addr.status) {
    return base::Fail(
        fmt::format("failed to set IP address: {}, output: {}", addr.status.error().message(), addr.output));
  }
  auto up = runner_({"ip", "link", "set", name_, "up"}, base::Output::Capture);
  if (!up.status) {
    return base::Fail(
        fmt::format("failed to bring interface up: {}, output: {}", up.status.error().message(), up.output));
  }
  return {};
}

base::Status Manager::SetDNS(const std::string& dns) {
  auto server = runner_({"resolvectl", "dns", name_, dns}, base::Output::Discard);
  if (!server.status) return base::Fail(base::Wrap("failed to set DNS via resolvectl", server.status.error()));
  // "~." is a routing-only domain covering every name: all lookups use this link.
  auto domain = runner_({"resolvectl", "domain", name_, "~."}, base::Output::Discard);
  if (!domain.status) return base::Fail(base::Wrap("failed to set DNS domain via resolvectl", domain.status.error()));
  return {};
}

}  // namespace tun
