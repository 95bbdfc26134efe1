// The nonce record fed arbitrary nonces, checked against a plain model that
// keeps the last distinct nonces in arrival order, as many as the record
// holds (kCapacity, or fewer while its growth was held). Records:
//   [op][2 bytes, big-endian]
//   op bits 0-1: 0 checks, 1 inserts, 2 inserts that many distinct filler
//   nonces (so the record fills and starts to forget; with op bit 2 set its
//   growth held, so it forgets at the size it has), 3 inserts a nonce that
//   many places back in the model's order (a recent replay);
//   op bits 2-7 and the 2 bytes make the nonce for 0 and 1: few values, so
//   the same nonce comes back often.
#include "server/nonce_history.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <set>
#include <span>

#include "base/byte_order.h"

namespace {

using Nonce = std::array<uint8_t, server::NonceHistory::kNonceSize>;

class Model {
 public:
  bool Contains(const Nonce& n) const { return held_.contains(n); }
  // `n` is the newest; the record holds `size` nonces now.
  void Insert(const Nonce& n, size_t size) {
    held_.insert(n);
    order_.push_back(n);
    while (order_.size() > size) {
      held_.erase(order_.front());
      order_.pop_front();
    }
  }
  const Nonce* Back(size_t n) const { return n < order_.size() ? &order_[order_.size() - 1 - n] : nullptr; }

 private:
  std::set<Nonce> held_;
  std::deque<Nonce> order_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void Insert(server::NonceHistory& history, Model& model, const Nonce& n,
            server::NonceHistory::Growth growth = server::NonceHistory::Growth::kAllowed) {
  const bool fresh = !model.Contains(n);
  const size_t before = history.Size();
  Check(history.Contains(n) == !fresh);
  Check(history.Insert(n, growth) == fresh);
  if (fresh) model.Insert(n, history.Size());
  Check(history.Contains(n));
  Check(history.Size() <= server::NonceHistory::kCapacity && history.Size() >= before);
  Check(history.Size() == before || history.Size() == before + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  server::NonceHistory history;
  Model model;
  uint64_t filler = 0;
  std::span<const uint8_t> rest(data, size);
  while (rest.size() >= 3) {
    const uint8_t op = rest[0];
    const uint16_t value = base::GetU16(rest.data() + 1);
    rest = rest.subspan(3);
    Nonce n{};
    n[0] = static_cast<uint8_t>(op >> 2);
    base::PutU16(n.data() + 10, value);
    switch (op & 3) {
      case 0:
        Check(history.Contains(n) == model.Contains(n));
        break;
      case 1:
        Insert(history, model, n);
        break;
      case 2:
        for (uint32_t i = 0; i < value; ++i) {
          Nonce f{};
          f[0] = 0xFF;  // never a nonce of the other ops
          for (int b = 0; b < 8; ++b) f[static_cast<size_t>(1 + b)] = static_cast<uint8_t>(filler >> (8 * b));
          ++filler;
          Insert(history, model, f,
                 (op & 4) != 0 ? server::NonceHistory::Growth::kHeld : server::NonceHistory::Growth::kAllowed);
        }
        break;
      case 3:
        if (const Nonce* back = model.Back(value)) Insert(history, model, *back);
        break;
    }
  }
  return 0;
}
