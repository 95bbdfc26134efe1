#include "client/backoff.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace client {

std::chrono::milliseconds Backoff::Failed() {
  if (!failing_) {
    failing_ = true;
    return pause_;  // zero: a single failure is retried at once
  }
  pause_ = pause_ == std::chrono::milliseconds::zero() ? std::min(first_, max_) : std::min(pause_ * 2, max_);
  return pause_;
}

bool PauseUnlessStopped(std::chrono::milliseconds pause, std::stop_token stop) {
  if (pause <= std::chrono::milliseconds::zero()) return !stop.stop_requested();
  // The stop signal notifies the wait, so a pump in its pause leaves at once.
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock lock(m);
  const auto until = std::chrono::steady_clock::now() + pause;
  wake.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace client
