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

}  // namespace

base::Result<std::unique_ptr<Manager>> NewManager(const std::string& name, const std::string& ip,
                                                  base::CommandRunner runner) {
  // Close-on-exec: the `ip` and `resolvectl` children must not keep the
  // interface alive after Close.
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(CreateError(base::Error::FromErrno(errno)));

  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name));
  // Bare IP packets, no packet-information header, a single queue.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(CreateError(base::Error::FromErrno("ioctl", err)));
  }
  // Not persistent: the interface lives exactly as long as this descriptor.
  if (::ioctl(fd, TUNSETPERSIST, 0UL) < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(CreateError(base::Error::FromErrno("ioctl", err)));
  }
  auto manager = Manager::Adopt(fd, name, ip, std::move(runner));  // Adopt releases fd on failure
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
