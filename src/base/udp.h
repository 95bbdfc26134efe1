// UDP over IPv4 for the tunnel: name resolution, a socket on an ephemeral
// port, sends to an address and receives with a deadline that only accept
// one sender.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct UdpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first four bytes
  uint16_t port = 0;

  static UdpAddr V4(uint32_t hostOrderIp, uint16_t port);
  static UdpAddr FromSockaddr(const sockaddr_storage& sa);
  // Fills sa; returns its length.
  socklen_t ToSockaddr(sockaddr_storage& sa) const;
  // "198.18.0.1" or "::1".
  std::string IpString() const;
  // "198.18.0.1:51820" or "[::1]:51820".
  std::string String() const;
  bool operator==(const UdpAddr&) const = default;
};

// "host:port", "[IPv6]:port" or ":port" taken apart without a lookup: the
// host without brackets (empty for ":port"), the port in 0..65535. Fails as
// ResolveUdpAddr does: "missing port in address", "too many colons in
// address", "invalid port".
struct HostPort {
  std::string_view host;
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view hostPort);

// Resolves "host:port". A name with IPv4 addresses gives the first of them; a
// name with IPv6 addresses only gives the first IPv6 one. A bare IPv6 literal
// has too many colons and fails, as an address needs brackets.
Result<UdpAddr> ResolveUdpAddr(std::string_view hostPort);

class UdpSocket {
 public:
  // An IPv4 socket bound to `local` (by default every address, ephemeral port).
  static Result<std::unique_ptr<UdpSocket>> Open(UdpAddr local = UdpAddr{});

  Result<UdpAddr> LocalAddr() const;
  Status SendTo(ByteView datagram, const UdpAddr& to);
  // One datagram from any sender; a longer datagram is cut to buf's size.
  Result<size_t> Receive(std::span<uint8_t> buf, UdpAddr& from, Deadline deadline);
  // One datagram from `from` only: datagrams from anyone else are dropped and
  // the wait goes on until the same deadline.
  Result<size_t> ReceiveFrom(std::span<uint8_t> buf, const UdpAddr& from, Deadline deadline);
  // Wakes receivers; later operations fail.
  void Close() { fd_->Close(); }
  // For batched system calls (recvmmsg/sendmmsg) with the same guarantees.
  WakeableFd& fd() { return *fd_; }
  void SetBufferSizes(int bytes);
  // SO_MARK: routing rules can tell this socket's datagrams apart. Needs
  // CAP_NET_ADMIN; "setsockopt SO_MARK: ..." otherwise.
  [[nodiscard]] Status SetMark(uint32_t mark);

 private:
  explicit UdpSocket(std::unique_ptr<WakeableFd> fd) : fd_(std::move(fd)) {}
  std::unique_ptr<WakeableFd> fd_;
};

}  // namespace base
