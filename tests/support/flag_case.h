// One row of a program's command-line table, and the check each row gets.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct FlagCase {
  std::string name;
  std::vector<std::string_view> args;
  std::string error;  // "" when the command line is good
};
// ctest lists a case by its name, not by a dump of its bytes.
inline void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

// parse(args) returns a Result: good rows parse, bad ones fail with exactly
// their error.
template <typename Parse>
void CheckFlagCase(Parse parse, const FlagCase& c) {
  auto flags = parse(std::span<const std::string_view>(c.args));
  if (c.error.empty()) {
    EXPECT_TRUE(flags.has_value()) << flags.error().message();
  } else {
    ASSERT_FALSE(flags.has_value());
    EXPECT_EQ(flags.error().message(), c.error);
  }
}

}  // namespace testsupport
