/*
 * Runs name lookups on threads of their own, so that a caller can give up at a deadline, and times
 * the opening of a UDP socket. ResolveBy waits on a record it shares with the thread; a later call
 * joins the thread once it has finished, the destructor in any case. ProbeLatency uses the
 * Resolver for names only.
 */
#include "base/lookup.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace base {

Resolver::~Resolver() {
  std::lock_guard lock(mu_);
  for (auto& r : running_) r.thread.join();
}

void Resolver::ReapLocked() {
  for (auto it = running_.begin(); it != running_.end();) {
    bool done = false;
    {
      // Released before the erase below, which can drop the last reference to the record and
      // destroy this mutex.
      std::lock_guard lock(it->lookup->mu);
      done = it->lookup->done;
    }
    if (done) {
      it->thread.join();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<UdpAddr> Resolver::ResolveBy(const std::string& hostPort, Clock::time_point deadline) {
  // Shared, because after a timeout the thread still stores its result here when the caller has
  // already returned.
  auto lookup = std::make_shared<Lookup>();
  {
    std::lock_guard lock(mu_);
    ReapLocked();
    // Lookups whose callers gave up still count: with a limit of 4, four hung ones make the fifth
    // fail at once.
    if (running_.size() >= maxRunning_) return Fail("name resolution busy");
    // The thread shares only the record with the caller.
    std::thread thread([lookup, hostPort, resolve = lookup_] {
      auto result = resolve(hostPort);
      std::lock_guard l(lookup->mu);
      lookup->result = std::move(result);
      lookup->done = true;
      lookup->cv.notify_all();
    });
    running_.push_back(Running{lookup, std::move(thread)});
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return Fail(Wrap("lookup " + hostPort, WakeableFd::TimeoutError()));
  }
  return std::move(lookup->result);
}

bool IsAddressLiteral(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
  in6_addr v6;
  // "[::1]" has its inner three characters parsed; "[]" is too short.
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
}

Result<std::chrono::nanoseconds> ProbeLatency(Resolver& resolver, const std::string& host, int port,
                                              std::chrono::milliseconds limit) {
  if (host.empty()) return Fail("missing address");
  const auto start = Clock::now();
  const std::string hostPort = host + ":" + std::to_string(port);
  auto addr = IsAddressLiteral(host) ? ResolveUdpAddr(hostPort) : resolver.ResolveBy(hostPort, start + limit);
  if (!addr) return Fail(addr.error());

  int fd = socket(addr->v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("socket", errno));
  sockaddr_storage sa{};
  const socklen_t len = addr->ToSockaddr(sa);
  // A UDP connect only picks the route and the local address: nothing leaves.
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  // Saved now, since close may overwrite errno.
  const int err = errno;
  const auto elapsed = Clock::now() - start;
  close(fd);
  if (rc != 0) return Fail(Error::FromErrno("dial udp " + addr->String(), err));
  // The deadline bounds only the lookup of a name, so the total, connect included, is checked
  // here.
  if (elapsed > limit) return Fail(WakeableFd::TimeoutError());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

}  // namespace base
