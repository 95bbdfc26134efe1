/*
 * Compares gui::formatBytes with a table of byte counts and exact texts, among them zero, a
 * negative count, both sides of the first two unit boundaries and the int64_t maximum.
 */
#include "gui/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(FormatBytes, Table) {
  const struct {
    int64_t count;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the unit comes from integer division, before rounding
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{1} << 50, "1.0 PB"},
      {int64_t{1} << 60, "1.0 EB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EB"},
  };
  // The streamed count tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(gui::formatBytes(c.count), c.text) << c.count;
}

}  // namespace
