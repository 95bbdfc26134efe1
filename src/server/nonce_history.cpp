#include "server/nonce_history.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"

namespace server {
namespace {

uint64_t Mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

uint64_t NonceHistory::Hash(const uint8_t* nonce) const {
  uint64_t head = 0;
  uint32_t tail = 0;
  std::memcpy(&head, nonce, sizeof head);
  std::memcpy(&tail, nonce + sizeof head, sizeof tail);
  // The seed goes in before the first mix, so which nonces collide depends
  // on a value the client never sees.
  return Mix(Mix(head ^ seed_) ^ (uint64_t{tail} * 0x9E3779B97F4A7C15ULL) ^ (seed_ >> 7)) & 0xFFFFFFFF;
}

size_t NonceHistory::Find(const uint8_t* nonce, uint64_t hash, bool& found) const {
  const size_t mask = index_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint64_t held = index_[slot];
    if (held == 0) {
      found = false;
      return slot;
    }
    if (HashOf(held) == hash && std::memcmp(ring_[PositionOf(held)].data(), nonce, kNonceSize) == 0) {
      found = true;
      return slot;
    }
  }
}

void NonceHistory::Prefetch(Nonce nonce) const {
  if (index_.empty()) return;
  const size_t mask = index_.size() - 1;
  std::copy(nonce.begin(), nonce.end(), hint_.nonce.begin());
  hint_.hash = Hash(nonce.data());
  hint_.oldest = ring_.size() == kCapacity ? Hash(ring_[oldest_].data()) : 0;
  hint_.valid = true;
  __builtin_prefetch(&index_[hint_.hash & mask]);
  if (ring_.size() == kCapacity) {
    __builtin_prefetch(&index_[hint_.oldest & mask]);
    __builtin_prefetch(&ring_[(oldest_ + 16) % kCapacity]);  // read in turn, a few packets on
  }
}

bool NonceHistory::Contains(Nonce nonce) const {
  if (ring_.empty()) return false;
  bool found = false;
  Find(nonce.data(), Hash(nonce.data()), found);
  return found;
}

size_t NonceHistory::GrowthBytes() const {
  if (index_.empty()) return kFirstBytes;
  if (ring_.size() < ring_.capacity() || ring_.capacity() >= kCapacity) return 0;
  const size_t capacity = std::min(ring_.capacity() * 2, kCapacity);
  return (capacity - ring_.capacity()) * kNonceSize + (2 * capacity - index_.size()) * sizeof(uint64_t);
}

bool NonceHistory::Insert(Nonce nonce, Growth growth) {
  if (index_.empty()) {
    if (!base::FillRandom(std::span(reinterpret_cast<uint8_t*>(&seed_), sizeof seed_))) {
      seed_ = reinterpret_cast<uintptr_t>(this) * 0x9E3779B97F4A7C15ULL;  // still unknown to the client
    }
    ring_.reserve(kFirstCapacity);
    index_.assign(2 * kFirstCapacity, 0);
  }
  // Hashes that Prefetch worked out for this very nonce are still good:
  // nothing has changed since but what Insert itself changes.
  const bool hinted = hint_.valid && std::equal(nonce.begin(), nonce.end(), hint_.nonce.begin());
  hint_.valid = false;
  const uint64_t hash = hinted ? hint_.hash : Hash(nonce.data());
  bool found = false;
  size_t slot = Find(nonce.data(), hash, found);
  if (found) return false;

  uint32_t position = 0;
  const bool full = ring_.size() == kCapacity || (ring_.size() == ring_.capacity() && growth == Growth::kHeld);
  if (!full) {
    if (ring_.size() == ring_.capacity()) {
      Grow();
      slot = Find(nonce.data(), hash, found);
    }
    position = static_cast<uint32_t>(ring_.size());
    ring_.emplace_back();
  } else {
    // Full: the oldest nonce leaves the index, and its entry takes the new one.
    position = static_cast<uint32_t>(oldest_);
    bool held = false;
    const uint8_t* old = ring_[position].data();
    const bool oldestHinted = hinted && ring_.size() == kCapacity;
    Erase(Find(old, oldestHinted ? hint_.oldest : Hash(old), held));
    oldest_ = (oldest_ + 1) % ring_.size();
    slot = Find(nonce.data(), hash, found);
  }
  std::copy(nonce.begin(), nonce.end(), ring_[position].begin());
  index_[slot] = Slot(hash, position);
  return true;
}

void NonceHistory::Grow() {
  // A record that was held wraps where it was: oldest first again, so that
  // the ring goes on in order.
  std::rotate(ring_.begin(), ring_.begin() + static_cast<ptrdiff_t>(oldest_), ring_.end());
  oldest_ = 0;
  const size_t capacity = std::min(ring_.capacity() * 2, kCapacity);
  ring_.reserve(capacity);
  index_.assign(2 * capacity, 0);
  for (uint32_t position = 0; position < ring_.size(); ++position) Place(position, Hash(ring_[position].data()));
}

void NonceHistory::Place(uint32_t position, uint64_t hash) {
  const size_t mask = index_.size() - 1;
  size_t slot = hash & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = Slot(hash, position);
}

// Backward-shift deletion: later members of the probe chain move up into
// the gap, so a lookup never stops early at a hole and no tombstones pile up.
void NonceHistory::Erase(size_t slot) {
  const size_t mask = index_.size() - 1;
  size_t gap = slot;
  for (size_t next = (gap + 1) & mask; index_[next] != 0; next = (next + 1) & mask) {
    const size_t home = HashOf(index_[next]) & mask;
    // The entry may fill the gap unless its home lies cyclically in (gap, next].
    const bool stays = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
    if (stays) continue;
    index_[gap] = index_[next];
    gap = next;
  }
  index_[gap] = 0;
}

}  // namespace server
