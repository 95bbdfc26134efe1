// The pause a loop of either end takes when its device or socket keeps
// failing. An operation that fails at once every time (the interface deleted
// from outside, the socket's network gone) would otherwise turn its loop into
// a busy one that fills the log; one that fails once (a packet the device
// refuses) must cost nothing, and one that works again must be served at once.
// The pause itself is taken with WaitFor (wait.h), so a stop ends it.
#pragma once

#include <chrono>

namespace base {

// Consecutive failures of one operation. Not shared between threads: each
// loop keeps one per operation.
class Backoff {
 public:
  // Pauses start at `first` and double up to `max`.
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max) : first_(first), max_(max) {}

  // Counts one more failure in a row and returns the pause before the next
  // try: none after the first, then first, 2 * first, ... up to max.
  std::chrono::milliseconds Failed();
  // The operation worked: the next failure starts a new run.
  void Succeeded() {
    pause_ = std::chrono::milliseconds::zero();
    failing_ = false;
  }

 private:
  std::chrono::milliseconds first_, max_;
  std::chrono::milliseconds pause_{0};
  bool failing_ = false;
};

}  // namespace base
