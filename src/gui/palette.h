// The six colours every window draws with, as plain 8-bit RGBA values so the
// Qt-free parts (tests, formatting) can name them too.
#pragma once

#include <cstdint>

namespace gui {

struct Rgba {
  uint8_t r, g, b, a;
};

inline constexpr Rgba PrimaryColor{0, 247, 255, 255};  // download chart, primary buttons
inline constexpr Rgba AccentColor{160, 0, 255, 255};   // upload chart
inline constexpr Rgba BgCardColor{20, 20, 35, 255};    // power orb fill
inline constexpr Rgba DangerColor{255, 45, 85, 255};   // login header and errors, failed connect
inline constexpr Rgba SuccessColor{0, 255, 150, 255};  // connecting and connected, port text
inline constexpr Rgba TextMuted{110, 110, 140, 255};   // idle texts, hints, server address

// The orb ring while idle; deliberately not a palette colour.
inline constexpr Rgba OrbIdleRing{30, 30, 50, 255};

}  // namespace gui
