/*
 * Polls a condition on the calling thread until it holds or a steady-clock deadline passes.
 */
#include "support/eventually.h"

#include <thread>

namespace testsupport {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Checked only after the condition, so even a zero limit tests it once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
