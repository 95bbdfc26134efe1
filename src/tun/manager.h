// The tunnel's TUN interface: one bare IP packet per Read or Write, the
// address and link state set with `ip`, resolver settings with `resolvectl`.
// The interface is not persistent: closing the device removes it with its
// address, route and resolver settings.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/command.h"
#include "base/error.h"
#include "base/fd.h"

namespace tun {

inline constexpr const char* kInterfaceName = "kivro0";
// The tunnel network's prefix length, as the client's address is given without one.
inline constexpr int kDefaultPrefixLength = 24;
// The tunnel interface's MTU, at both ends: a full-size inner packet plus 44
// bytes of header, nonce and tag plus 28 of UDP and IPv4 makes 1492, which
// fits a 1500-byte path without fragments.
inline constexpr int kInterfaceMTU = 1420;

class Manager {
 public:
  // A manager over an already-open packet descriptor (tests hand in one end
  // of a SOCK_SEQPACKET socketpair, which keeps packet boundaries).
  static base::Result<std::unique_ptr<Manager>> Adopt(int fd, std::string name, std::string ip,
                                                      base::CommandRunner runner = base::HostRunner());

  // The MTU (an ioctl on the interface our device is attached to; 0 keeps
  // the kernel's, and an adopted descriptor that is no TUN device has none),
  // then two `ip` commands: address with its prefix length, link up.
  [[nodiscard]] base::Status Create(int mtu = kInterfaceMTU, int prefixLength = kDefaultPrefixLength);
  // Two `resolvectl` commands: DNS server, routing domain "~.".
  [[nodiscard]] base::Status SetDNS(const std::string& dns);

  // One packet into buf; waits for one. "read tun: file already closed" after Close.
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf);
  // One packet; returns its length. "write tun: file already closed" after Close.
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> buf);
  // Wakes a waiting Read, then releases the device. Idempotent.
  void Close();

  const std::string& name() const { return name_; }
  // For batched reads with the same closing guarantees.
  base::WakeableFd& device() { return *iface_; }

 private:
  Manager(std::unique_ptr<base::WakeableFd> iface, std::string name, std::string ip, base::CommandRunner runner);

  std::unique_ptr<base::WakeableFd> iface_;
  std::string name_;
  std::string ip_;
  base::CommandRunner runner_;
};

// Opens /dev/net/tun and attaches it to a new, non-persistent interface
// `name` (IFF_TUN | IFF_NO_PI, one queue). "failed to create TUN interface: %w".
[[nodiscard]] base::Result<std::unique_ptr<Manager>> NewManager(const std::string& name, const std::string& ip,
                                                                base::CommandRunner runner = base::HostRunner());

}  // namespace tun
