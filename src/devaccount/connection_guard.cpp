/*
 * Cuts connections whose deadline has passed, and runs queued tasks on a pool of threads that
 * grows on demand. The watchdog sleeps until the nearest deadline; registering a connection or
 * moving its deadline bumps generation_, which wakes it to scan again. Cuts by the watchdog and by
 * CutOldest both go through CutLocked. The pool does not know the guard: it only calls onFull when
 * it has no thread to spare.
 */
#include "devaccount/connection_guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace devaccount {

ConnectionGuard::ConnectionGuard() : watchdog_([this](std::stop_token stop) { Watch(stop); }) {}

ConnectionGuard::~ConnectionGuard() {
  // The watchdog must be gone before the sockets are closed, since it walks entries_ too. Its wait
  // takes the stop token, so the request wakes it at once.
  watchdog_.request_stop();
  watchdog_.join();
  for (auto& [id, entry] : entries_) close(entry.socket);
}

// Ids start at 1, so 0 can mean failure; SetDeadline and Remove find no entry for it and do
// nothing.
uint64_t ConnectionGuard::Register(int socket, Clock::time_point deadline) {
  int copy = fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return 0;
  std::lock_guard lock(mu_);
  uint64_t id = nextID_++;
  entries_[id] = Entry{copy, deadline, Clock::now()};
  ++generation_;
  changed_.notify_all();
  return id;
}

void ConnectionGuard::SetDeadline(uint64_t id, Clock::time_point deadline, bool newRequest) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.deadline = deadline;
  if (newRequest) it->second.waitingSince = Clock::now();
  ++generation_;
  changed_.notify_all();
}

// A connection already cut has no entry left, so its duplicate is not closed twice. The watchdog
// is not woken: at worst it wakes for a deadline that is gone and scans again.
void ConnectionGuard::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  close(it->second.socket);
  entries_.erase(it);
}

bool ConnectionGuard::CutOldest() {
  std::lock_guard lock(mu_);
  auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.waitingSince < b.second.waitingSince;
  });
  if (oldest == entries_.end()) return false;
  CutLocked(oldest);
  return true;
}

size_t ConnectionGuard::Cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

// The caller holds mu_. shutdown acts on the connection that both descriptors share, while close
// gives up only the duplicate.
void ConnectionGuard::CutLocked(std::map<uint64_t, Entry>::iterator it) {
  // Wakes the worker blocked on this connection; the library closes it.
  shutdown(it->second.socket, SHUT_RDWR);
  close(it->second.socket);
  entries_.erase(it);
  ++cut_;
}

void ConnectionGuard::Watch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto next = Clock::time_point::max();
    const auto now = Clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Steps past the entry first, because CutLocked erases it and so invalidates its iterator.
      auto current = it++;
      if (current->second.deadline <= now) {
        CutLocked(current);
      } else {
        next = std::min(next, current->second.deadline);
      }
    }
    if (next == Clock::time_point::max()) next = now + std::chrono::hours(1);  // nothing to watch yet
    // Read under the same lock as the scan, so a change made after the scan differs from seen and
    // ends the wait.
    const uint64_t seen = generation_;
    changed_.wait_until(lock, stop, next, [&] { return generation_ != seen; });
  }
}

GrowingPool::GrowingPool(size_t maxThreads, std::function<void()> onFull)
    : maxThreads_(std::max<size_t>(maxThreads, 1)), onFull_(std::move(onFull)) {}

GrowingPool::~GrowingPool() { Shutdown(); }

void GrowingPool::Enqueue(std::function<void()> task) {
  bool full = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // idle_ still counts workers that were notified but have not woken yet, so it is compared with
    // the queue length: with one idle worker and two queued tasks, a second thread is started.
    if (idle_ >= queue_.size()) {
      ready_.notify_one();
    } else if (threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      full = true;
    }
  }
  // Called after mu_ is released, so workers can take tasks meanwhile.
  if (full && onFull_) onFull_();
}

void GrowingPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    // Workers need mu_ to finish, so they are joined outside the lock. A second call, as from the
    // destructor, finds no threads left to join.
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads) t.join();
}

void GrowingPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return shutdown_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // shutting down, nothing left to run
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace devaccount
