// A descriptor that several threads use while another may close it.
//
// close() from one thread does not wake a thread blocked in read() on Linux,
// and a number released by close() can be handed to the next open() at once.
// So every operation holds a shared lock for as long as it touches the
// number, waits in poll() beside an eventfd, and Close() first signals the
// eventfd, then takes the lock exclusively (every waiter has left by then)
// and only then releases the number.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace base {

using Deadline = std::optional<Clock::time_point>;

class WakeableFd {
 public:
  // Takes ownership of fd and makes it non-blocking.
  static Result<std::unique_ptr<WakeableFd>> Adopt(int fd);
  ~WakeableFd();
  WakeableFd(const WakeableFd&) = delete;
  WakeableFd& operator=(const WakeableFd&) = delete;

  // Runs op(fd), one non-blocking system call that returns a count or -1 with
  // errno, until it does not report would-block; in between it waits for
  // `events` until `deadline`. Errors: "file already closed" once Close has
  // run, "i/o timeout" when the deadline passes, else the system's error.
  template <typename Op>
  Result<size_t> Do(short events, Deadline deadline, Op&& op) {
    std::shared_lock lock(mu_);
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Fail(ClosedError());
      ssize_t n = op(fd_);
      if (n >= 0) return static_cast<size_t>(n);
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return Fail(Error::FromErrno(err));
      if (auto waited = WaitLocked(events, deadline); !waited) return Fail(waited.error());
    }
  }

  // Wakes every waiter, waits for them to leave, closes the descriptor.
  // Later operations fail with "file already closed". Idempotent.
  void Close();
  // Whether Close has run: a batch stops trying the rest.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  static Error ClosedError();
  static Error TimeoutError();

 private:
  WakeableFd(int fd, int wake) : fd_(fd), wake_(wake) {}
  Status WaitLocked(short events, Deadline deadline);

  int fd_;
  int wake_;
  mutable std::shared_mutex mu_;  // shared: an operation uses fd_; exclusive: Close releases it
  std::atomic<bool> closed_{false};
};

}  // namespace base
