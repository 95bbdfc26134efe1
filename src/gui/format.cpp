/*
 * Formats a byte count as text with a binary unit.
 */
#include "gui/format.h"

#include <fmt/format.h>

namespace gui {

std::string formatBytes(int64_t b) {
  constexpr int64_t unit = 1024;
  if (b < unit) return fmt::format("{} B", b);
  int64_t div = unit;
  int exp = 0;
  // For 1048576, n starts at 1024, so one pass makes exp 1: "1.0 MB".
  for (int64_t n = b / unit; n >= unit; n /= unit) {
    div *= unit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(b) / static_cast<double>(div), "KMGTPE"[exp]);
}

}  // namespace gui
