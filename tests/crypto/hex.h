/*
 * Turns hex text into bytes, so that tests can write long vectors with spaces and line breaks.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace crypto::testing {

// "0a 1b..." or "0a1b...": whitespace between digit pairs is ignored.
inline std::vector<uint8_t> FromHex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  // First digit of an unfinished pair, or -1 between pairs: "1a" stores 1, then pushes 1 * 16 + 10
  // = 26.
  int high = -1;
  for (char c : text) {
    int d = digit(c);
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  return out;
}

}  // namespace crypto::testing
