#include "base/wait.h"

#include <condition_variable>
#include <mutex>

namespace base {

bool WaitUntil(Clock::time_point deadline, std::stop_token stop) {
  // Nothing notifies this variable but the stop request, which the wait
  // registers for.
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock lock(m);
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace base
