/*
 * Converts between UdpAddr, socket structures and text, resolves host names, and runs a
 * non-blocking IPv4 datagram socket. Text is split into host and port and looked up, giving a
 * UdpAddr that sends turn into a sockaddr and receives fill from one. Once a socket is open, its
 * system calls go through WakeableFd::Do with the poll event and, for receives, a deadline. A
 * UdpAddr can hold IPv6, but sending to one is refused.
 */
#include "base/udp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/byte_order.h"

namespace base {

UdpAddr UdpAddr::V4(uint32_t hostOrderIp, uint16_t port) {
  UdpAddr a;
  PutU32(a.ip.data(), hostOrderIp);
  a.port = port;
  return a;
}

UdpAddr UdpAddr::FromSockaddr(const sockaddr_storage& sa) {
  UdpAddr a;
  if (sa.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(sa);
    a.v6 = true;
    std::memcpy(a.ip.data(), &s6.sin6_addr, 16);
    a.port = ntohs(s6.sin6_port);
  } else {
    const auto& s4 = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(a.ip.data(), &s4.sin_addr, 4);
    a.port = ntohs(s4.sin_port);
  }
  return a;
}

socklen_t UdpAddr::ToSockaddr(sockaddr_storage& sa) const {
  // Clears the padding and the fields not set below. The length returned is the one of the family
  // written, not of the whole storage.
  std::memset(&sa, 0, sizeof sa);
  if (v6) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(sa);
    s6.sin6_family = AF_INET6;
    std::memcpy(&s6.sin6_addr, ip.data(), 16);
    s6.sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  auto& s4 = reinterpret_cast<sockaddr_in&>(sa);
  s4.sin_family = AF_INET;
  std::memcpy(&s4.sin_addr, ip.data(), 4);
  s4.sin_port = htons(port);
  return sizeof(sockaddr_in);
}

std::string UdpAddr::IpString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string UdpAddr::String() const {
  if (v6) return fmt::format("[{}]:{}", IpString(), port);
  return fmt::format("{}:{}", IpString(), port);
}

Result<HostPort> SplitHostPort(std::string_view hostPort) {
  // The last colon starts the port: "[::1]:51820" splits after the bracket, while a bare "::1"
  // splits into host ":" and port "1" and is refused below for the colon left in its host.
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("address {}: missing port in address", hostPort));
  }
  std::string_view host = hostPort.substr(0, colon);
  std::string_view portText = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(fmt::format("address {}: too many colons in address", hostPort));
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" is caught by end falling
  // short. Parsing into an unsigned lets 65536 arrive whole and fail the range check instead of
  // wrapping to 0.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return Fail(fmt::format("address {}: invalid port", hostPort));
  }
  // host is a view into the caller's text and must not outlive it.
  return HostPort{host, static_cast<uint16_t>(port)};
}

Result<UdpAddr> ResolveUdpAddr(std::string_view hostPort) {
  auto split = SplitHostPort(hostPort);
  if (!split) return Fail(split.error());
  UdpAddr result;
  result.port = split->port;
  if (split->host.empty()) return result;  // the unspecified address: this host

  // getaddrinfo needs a terminated string, which a view does not promise.
  std::string hostText(split->host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the list would repeat each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(hostText.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the cause is in errno, so it is read before other calls can change it. The
    // first letter is lowered below because the text follows "lookup host:".
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
                          ? "no such host"
                          : (rc == EAI_SYSTEM ? Error::FromErrno(errno).message() : gai_strerror(rc));
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Fail(fmt::format("lookup {}: {}", hostText, why));
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    if (chosen == nullptr && ai->ai_family == AF_INET6) chosen = ai;
  }
  if (chosen == nullptr) {
    freeaddrinfo(list);
    return Fail(fmt::format("lookup {}: no such host", hostText));
  }
  sockaddr_storage ss{};
  // chosen points into the list, so its address is copied out before the list is freed.
  std::memcpy(&ss, chosen->ai_addr, chosen->ai_addrlen);
  freeaddrinfo(list);
  UdpAddr found = UdpAddr::FromSockaddr(ss);
  // The lookup was given no service, so the port it returns is 0 and the parsed one is put back.
  found.port = result.port;
  return found;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(UdpAddr local) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("socket", errno));
  sockaddr_storage ss{};
  socklen_t len = local.ToSockaddr(ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // close may overwrite errno, so bind's is saved first.
    int err = errno;
    close(fd);
    return Fail(Error::FromErrno("bind", err));
  }
  auto wrapped = WakeableFd::Adopt(fd);
  if (!wrapped) return Fail(wrapped.error());
  // The constructor is private, out of make_unique's reach.
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(*wrapped)));
}

Result<UdpAddr> UdpSocket::LocalAddr() const {
  sockaddr_storage ss{};
  // Tells getsockname the room it has; the call overwrites it. After a bind to port 0 the result
  // holds the port the kernel picked.
  socklen_t len = sizeof ss;
  auto r = fd_->Do(POLLIN, std::nullopt,
                   [&](int fd) -> ssize_t { return getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len); });
  if (!r) return Fail(r.error());
  return UdpAddr::FromSockaddr(ss);
}

Status UdpSocket::SendTo(ByteView datagram, const UdpAddr& to) {
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(ss);
  if (to.v6) return Fail(fmt::format("write udp: address {}: non-IPv4 address", to.IpString()));
  auto r = fd_->Do(POLLOUT, std::nullopt, [&](int fd) {
    return sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  });
  if (!r) return Fail(Wrap("write udp", r.error()));
  return {};
}

Result<size_t> UdpSocket::Receive(std::span<uint8_t> buf, UdpAddr& from, Deadline deadline) {
  sockaddr_storage ss{};
  auto r = fd_->Do(POLLIN, deadline, [&](int fd) {
    // recvfrom overwrites len, so each run of the call needs it set afresh.
    socklen_t len = sizeof ss;
    return recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  });
  if (!r) return Fail(Wrap("read udp", r.error()));
  // from is written only on success. A result of 0 is an empty datagram, not an end of stream.
  from = UdpAddr::FromSockaddr(ss);
  return *r;
}

Result<size_t> UdpSocket::ReceiveFrom(std::span<uint8_t> buf, const UdpAddr& from, Deadline deadline) {
  // Each round passes the same absolute deadline, and a sender must match in both address and
  // port. Dropped datagrams have already overwritten buf, so its contents mean something only
  // after a successful return. Without a deadline the wait has no limit of its own.
  for (;;) {
    UdpAddr sender;
    auto n = Receive(buf, sender, deadline);
    if (!n) return n;
    if (sender == from) return n;
    // A stream of strangers' datagrams must not stretch the wait.
    if (deadline && Clock::now() >= *deadline) return Fail(Wrap("read udp", WakeableFd::TimeoutError()));
  }
}

void UdpSocket::SetBufferSizes(int bytes) {
  (void)fd_->Do(POLLIN, std::nullopt, [&](int fd) -> ssize_t {
    // FORCE variants pass the sysctl caps when privileged; fall back quietly.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // The two directions fall back separately, so one can be forced while the other is capped.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    return 0;
  });
}

Status UdpSocket::SetMark(uint32_t mark) {
  int err = 0;
  (void)fd_->Do(POLLIN, std::nullopt, [&](int fd) -> ssize_t {
    // The lambda reports 0 either way and carries the errno out in err, so the error names the
    // option.
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) err = errno;
    return 0;
  });
  if (err != 0) return Fail(Error::FromErrno("setsockopt SO_MARK", err));
  return {};
}

}  // namespace base
