/*
 * Extends each 32-bit number to 64 bits, then looks up its bit in a ring; Check only reads, Update
 * also slides the window.
 */
#include "server/replay_window.h"

namespace server {

int64_t ReplayWindow::Extend(uint32_t sequence) const {
  // The signed difference crosses the wrap: top 4294967295 and sequence 1 give 2, hence
  // 4294967297.
  const auto delta = static_cast<int32_t>(sequence - static_cast<uint32_t>(top_));
  return top_ + delta;
}

bool ReplayWindow::Check(uint32_t sequence) const {
  const int64_t n = Extend(sequence);
  if (n > top_) return true;
  if (top_ - n >= kSize) return false;
  return !Seen(n);
}

bool ReplayWindow::Update(uint32_t sequence) {
  const int64_t n = Extend(sequence);
  if (n > top_) {
    // Words the top moves into held numbers a whole ring ago: clear them.
    const int64_t from = top_ >= 0 ? top_ / 64 : (top_ - 63) / 64;
    const int64_t to = n / 64;
    if (to - from >= static_cast<int64_t>(kWords)) {
      bits_.fill(0);
    } else {
      // Starts after the old top's word, whose bits may still be inside the window.
      for (int64_t w = from + 1; w <= to; ++w) bits_[Bit(w * 64) / 64] = 0;
    }
    top_ = n;
  } else if (top_ - n >= kSize || Seen(n)) {
    return false;
  }
  bits_[Bit(n) / 64] |= uint64_t{1} << (Bit(n) % 64);
  return true;
}

}  // namespace server
