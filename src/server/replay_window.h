// Which data sequence numbers of a session have been seen: a sliding window
// of the last 2048 numbers below the highest one, as a ring of bits.
//
// Numbers are 32 bits on the wire and wrap; each is read as the 64-bit
// number nearest to the highest seen so far, so the window slides across the
// wrap. A number more than 2^31 ahead reads as behind, and so as too old.
//
// Not thread-safe: the thread that opens a session's packets owns it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace server {

class ReplayWindow {
 public:
  static constexpr int64_t kSize = 2048;  // numbers behind the highest that can still arrive

  // Whether `sequence` would be new: not seen yet and not too old.
  bool Check(uint32_t sequence) const;
  // Records `sequence` if it is new; false (and nothing changes) otherwise.
  // Call it only for a packet that opened: a forged number must not slide
  // the window.
  bool Update(uint32_t sequence);

 private:
  static constexpr size_t kWords = kSize / 64 + 1;  // one spare word, cleared as the top moves into it
  static constexpr int64_t kBits = kWords * 64;

  int64_t Extend(uint32_t sequence) const;
  static size_t Bit(int64_t n) { return static_cast<size_t>(((n % kBits) + kBits) % kBits); }
  bool Seen(int64_t n) const { return (bits_[Bit(n) / 64] >> (Bit(n) % 64)) & 1; }

  std::array<uint64_t, kWords> bits_{};
  int64_t top_ = 0;  // the highest number seen, extended; 0 before the first
};

}  // namespace server
