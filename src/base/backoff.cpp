#include "base/backoff.h"

#include <algorithm>

namespace base {

std::chrono::milliseconds Backoff::Failed() {
  if (!failing_) {
    failing_ = true;
    return pause_;  // zero: a single failure is retried at once
  }
  pause_ = pause_ == std::chrono::milliseconds::zero() ? std::min(first_, max_) : std::min(pause_ * 2, max_);
  return pause_;
}

}  // namespace base
