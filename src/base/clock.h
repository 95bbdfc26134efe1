// The one clock behind deadlines, timers and rate windows: monotonic, so a
// wall-clock step never fires or stalls them, and shared, so a time point
// from one module compares with another's.
#pragma once

#include <chrono>

namespace base {

using Clock = std::chrono::steady_clock;

}  // namespace base
