#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace base {

// Fills out from the system's secure random source (getrandom).
Status FillRandom(std::span<uint8_t> out);

}  // namespace base
