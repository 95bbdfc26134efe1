// The replay window fed arbitrary sequence numbers, checked against a plain
// model: a number is new when it is ahead of the highest seen (read as the
// nearest 64-bit number to it, so the window slides across the 32-bit wrap)
// or less than the window's size behind it and not seen yet. Records:
//   [op] then a 16-bit step from the highest (op bit 1 set) or a whole 32-bit
//   number, big-endian; op bit 0: Update, else only Check.
#include "server/replay_window.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "protocol/byte_order.h"

namespace {

class Model {
 public:
  int64_t Extend(uint32_t sequence) const {
    return top_ + static_cast<int32_t>(sequence - static_cast<uint32_t>(top_));
  }
  bool IsNew(uint32_t sequence) const {
    const int64_t n = Extend(sequence);
    return n > top_ || (top_ - n < server::ReplayWindow::kSize && !seen_.contains(n));
  }
  void Take(uint32_t sequence) {
    const int64_t n = Extend(sequence);
    seen_.insert(n);
    if (n > top_) top_ = n;
    // What has fallen out of the window can never count again.
    seen_.erase(seen_.begin(), seen_.lower_bound(top_ - server::ReplayWindow::kSize));
  }
  uint32_t Top() const { return static_cast<uint32_t>(top_); }

 private:
  int64_t top_ = 0;
  std::set<int64_t> seen_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  server::ReplayWindow window;
  Model model;
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    const uint8_t op = rest[0];
    const size_t width = (op & 2) ? 2 : 4;
    if (rest.size() < 1 + width) break;
    uint32_t sequence = 0;
    if (op & 2) {
      sequence = model.Top() + static_cast<uint32_t>(static_cast<int16_t>(protocol::GetU16(rest.data() + 1)));
    } else {
      sequence = protocol::GetU32(rest.data() + 1);
    }
    rest = rest.subspan(1 + width);

    const bool fresh = model.IsNew(sequence);
    if (window.Check(sequence) != fresh) std::abort();
    if (op & 1) {
      if (window.Update(sequence) != fresh) std::abort();
      if (fresh) model.Take(sequence);
      if (window.Check(sequence)) std::abort();  // taken once, never again
    }
  }
  return 0;
}
