// Big-endian (network order) field access: the wire format, IP headers and
// IPv4 addresses held as host-order integers. Callers check the buffer
// length before reading; these helpers only move bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

constexpr void PutU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

constexpr void PutU32(uint8_t* out, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

constexpr void PutU64(uint8_t* out, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

constexpr uint16_t GetU16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

constexpr uint32_t GetU32(const uint8_t* in) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | in[i];
  return value;
}

constexpr uint64_t GetU64(const uint8_t* in) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace base
