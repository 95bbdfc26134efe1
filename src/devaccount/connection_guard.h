// Slow senders must not hold the service: every connection gets a deadline
// for the request it is sending, and the worker pool grows up to a limit
// and then cuts the connection that has waited longest for its request.
//
// cpp-httplib's read timeout counts per read, so one byte a second keeps a
// connection, and with it a worker thread, forever. The guard instead knows
// each connection's socket (a duplicate of it, so a number the library has
// already closed is never reused under us) and shuts it down when its
// deadline passes or when the pool is full; the blocked worker then reads
// end-of-file and the library closes the connection as usual.
//
// Threads: the guard's own watchdog thread; Register/SetDeadline/Remove/
// CutOldest come from the library's threads, under mu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace devaccount {

class ConnectionGuard {
 public:
  using Clock = base::Clock;

  ConnectionGuard();
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // A new connection on `socket`, to be cut at `deadline`; 0 when the
  // socket cannot be watched (it then lives by the library's timeouts).
  uint64_t Register(int socket, Clock::time_point deadline);
  // A new deadline; `newRequest` says whether a new request begins (the
  // connection counts as waiting since now) or the same one goes on.
  void SetDeadline(uint64_t id, Clock::time_point deadline, bool newRequest);
  // The connection has ended.
  void Remove(uint64_t id);
  // Cuts the connection that has waited longest for its request; false if
  // there is none.
  bool CutOldest();
  size_t Cut() const;  // connections cut so far

 private:
  struct Entry {
    int socket;  // our duplicate
    Clock::time_point deadline;
    Clock::time_point waitingSince;
  };
  void Watch(std::stop_token stop);
  void CutLocked(std::map<uint64_t, Entry>::iterator it);

  mutable std::mutex mu_;  // guards entries_, nextID_, cut_, generation_
  std::condition_variable_any changed_;
  std::map<uint64_t, Entry> entries_;
  uint64_t nextID_ = 1;
  size_t cut_ = 0;
  uint64_t generation_ = 0;  // bumped when a deadline may have come closer
  std::jthread watchdog_;
};

// cpp-httplib's task queue: a thread per connection up to `maxThreads`,
// kept for the next ones; beyond that a connection waits for a free thread
// and `onFull` is asked to free one.
class GrowingPool {
 public:
  GrowingPool(size_t maxThreads, std::function<void()> onFull);
  ~GrowingPool();
  void Enqueue(std::function<void()> task);
  // Runs what is queued, then ends and joins every thread.
  void Shutdown();

 private:
  void Work();

  const size_t maxThreads_;
  std::function<void()> onFull_;
  std::mutex mu_;  // guards everything below
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace devaccount
