/*
 * Holds a process-wide switch for kernel offloads, on at start, which the environment can only
 * turn off.
 */
#include "base/offload.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace base {
namespace {

std::atomic<bool> offloads{true};

}  // namespace

void SetKernelOffloads(bool on) { offloads.store(on, std::memory_order_relaxed); }

bool KernelOffloads() { return offloads.load(std::memory_order_relaxed); }

void ApplyOffloadsFromEnvironment() {
  const char* value = std::getenv("KIVRO_OFFLOADS");
  // Exact match: "OFF" or an empty value changes nothing.
  if (value != nullptr && (std::string_view(value) == "off" || std::string_view(value) == "0")) {
    SetKernelOffloads(false);
  }
}

}  // namespace base
