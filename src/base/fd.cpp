/*
 * Prepares, waits on and shuts down a descriptor shared by threads. WaitLocked polls it beside an
 * eventfd while its caller holds mu_ shared, so the number cannot be released under it. Close sets
 * closed_, signals the eventfd and only then takes mu_ exclusively to close the descriptor.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace base {

Result<std::unique_ptr<WakeableFd>> WakeableFd::Adopt(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // Adopt owns fd even when it fails, so it is closed here; errno is saved first because close
    // may change it.
    int err = errno;
    close(fd);
    return Fail(Error::FromErrno("fcntl", err));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return Fail(Error::FromErrno("eventfd", err));
  }
  return std::unique_ptr<WakeableFd>(new WakeableFd(fd, wake));
}

WakeableFd::~WakeableFd() {
  Close();
  close(wake_);
}

Error WakeableFd::ClosedError() { return Error("file already closed", ErrorKind::Closed); }

Error WakeableFd::TimeoutError() { return Error("i/o timeout", ErrorKind::Timeout); }

Status WakeableFd::WaitLocked(short events, Deadline deadline) {
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
      // Worked out afresh on each turn, so a wait restarted after EINTR does not outlast the
      // deadline.
      auto now = Clock::now();
      if (*deadline <= now) return Fail(TimeoutError());  // compare first: min() - now overflows
      auto left = *deadline - now;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int n = ppoll(fds, 2, timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", errno));
    }
    // Checked before readiness, so Close wins when both are signalled.
    if (fds[1].revents != 0 || closed_.load(std::memory_order_acquire)) return Fail(ClosedError());
    if (n > 0) return {};  // ready (or an error condition the next call reports)
  }
}

void WakeableFd::Close() {
  // Only the first caller goes on; another may return before fd_ is closed.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  // The counter stays readable: every later poll wakes at once.
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  std::unique_lock lock(mu_);
  close(fd_);
  fd_ = -1;
}

}  // namespace base
