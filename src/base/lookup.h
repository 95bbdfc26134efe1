// Name lookups with a deadline, and the latency probe built on them.
//
// getaddrinfo cannot be interrupted, so a host name is looked up on a thread
// that the Resolver owns: the caller stops waiting at its deadline, the
// thread finishes on its own, and the Resolver joins it (on a later call, or
// in its destructor). The number of lookups still running is bounded, so a
// hanging resolver cannot pile up threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/udp.h"

namespace base {

class Resolver {
 public:
  // The blocking lookup itself; tests hand in one they control.
  using LookupFunc = std::function<Result<UdpAddr>(const std::string& hostPort)>;

  explicit Resolver(size_t maxRunning = 4, LookupFunc lookup = ResolveUdpAddr)
      : maxRunning_(maxRunning), lookup_(std::move(lookup)) {}
  // Joins the lookups still running: at most the system resolver's own limit.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // hostPort as ResolveUdpAddr takes it. Address literals are parsed at once;
  // a name fails with "lookup <hostPort>: i/o timeout" once the deadline has
  // passed, or "name resolution busy" while too many lookups still run.
  [[nodiscard]] Result<UdpAddr> ResolveBy(const std::string& hostPort, Clock::time_point deadline);

 private:
  struct Lookup {
    std::mutex mu;  // guards done and result
    std::condition_variable cv;
    bool done = false;
    Result<UdpAddr> result = Fail("name resolution pending");
  };
  struct Running {
    std::shared_ptr<Lookup> lookup;
    std::thread thread;
  };
  // Joins the lookups that have finished. Needs mu_.
  void ReapLocked();

  const size_t maxRunning_;
  const LookupFunc lookup_;
  std::mutex mu_;  // guards running_
  std::list<Running> running_;
};

// True for an IPv4 literal, or an IPv6 literal in brackets: no lookup needed.
bool IsAddressLiteral(const std::string& host);

// The time it takes to open a UDP socket connected to host:port, the name
// lookup included; nothing is sent. Fails when that takes longer than limit,
// when the name does not resolve or the address cannot be reached.
[[nodiscard]] Result<std::chrono::nanoseconds> ProbeLatency(Resolver& resolver, const std::string& host, int port,
                                                            std::chrono::milliseconds limit);

}  // namespace base
