// The one "until a deadline or until stopped" wait of the program's loops.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/fd.h"

namespace base {

// Waits until `deadline`, or less when `stop` is requested (also before the
// call). True when the deadline came, false when stopped.
bool WaitUntil(Clock::time_point deadline, std::stop_token stop);

// The same for a span of time; a zero or negative pause only checks `stop`.
inline bool WaitFor(Clock::duration pause, std::stop_token stop) {
  if (pause <= Clock::duration::zero()) return !stop.stop_requested();
  return WaitUntil(Clock::now() + pause, stop);
}

}  // namespace base
