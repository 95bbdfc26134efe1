// Which nonces a session's data packets have carried: exactly the last
// kCapacity of them, so that a copy of one of those packets is known
// however its unsigned header was edited.
//
// The header's sequence number is not covered by the tag and clients draw
// every nonce at random, so the nonce is the only mark of a packet that a
// replay cannot change, and there is no order to slide a window over: the
// nonces are kept as they are, in a ring (oldest overwritten first) with an
// open-addressing index beside it, each slot holding a ring position and
// 32 bits of the nonce's hash. Both start small and double as packets come,
// so a session costs what it has carried, up to 65,536 x 12 bytes of ring
// plus 131,072 x 8 bytes of index (1.75 MiB). The index stays at most half
// full; an insert at capacity touches two places in it (the new nonce's and
// the oldest one's) and never reads the ring to move entries.
//
// The caller may hold a record at the size it has (the server's memory is
// bounded): it then remembers exactly its last Size() nonces, the oldest
// overwritten first, and grows again from there once allowed.
//
// Prefetch lets the caller start those two memory reads before it opens
// the packet, so that they are done by the time Insert needs them.
//
// The index hashes with a secret seed drawn per session: a client picks its
// own nonces and must not be able to pile them onto one probe chain.
//
// Not thread-safe: the thread that opens a session's packets owns it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace server {

class NonceHistory {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kCapacity = 65536;  // nonces remembered exactly
  using Nonce = std::span<const uint8_t, kNonceSize>;
  // Heap bytes of the first record and of a full one.
  static constexpr size_t kFirstBytes = 64 * kNonceSize + 2 * 64 * sizeof(uint64_t);
  static constexpr size_t kFullBytes = kCapacity * kNonceSize + 2 * kCapacity * sizeof(uint64_t);
  enum class Growth { kAllowed, kHeld };

  bool Contains(Nonce nonce) const;
  // Records `nonce`, forgetting the oldest once kCapacity are held (or as
  // many as it holds, when its growth is held); false (and nothing changes)
  // if it is held already. The first record is made whatever `growth` says.
  bool Insert(Nonce nonce, Growth growth = Growth::kAllowed);
  // A hint: the index slots that Insert(nonce) will read.
  void Prefetch(Nonce nonce) const;
  size_t Size() const { return ring_.size(); }
  // Heap bytes held now.
  size_t MemoryBytes() const { return ring_.capacity() * kNonceSize + index_.capacity() * sizeof(uint64_t); }
  // Heap bytes that the next Insert of a new nonce would add, if allowed to.
  size_t GrowthBytes() const;

 private:
  using Entry = std::array<uint8_t, kNonceSize>;
  static constexpr size_t kFirstCapacity = 64;
  static_assert(kFirstBytes == kFirstCapacity * kNonceSize + 2 * kFirstCapacity * sizeof(uint64_t));
  // Index slot: 0 when empty, else the ring position + 1 in the low 32 bits
  // under the low 32 bits of the nonce's hash (whose low bits are its home
  // slot, so moving entries needs no ring read).
  static uint64_t Slot(uint64_t hash, uint32_t position) { return hash << 32 | (position + 1); }
  static uint32_t PositionOf(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
  static uint32_t HashOf(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }

  uint64_t Hash(const uint8_t* nonce) const;
  // The slot that holds `nonce`, or the empty slot where it would go.
  size_t Find(const uint8_t* nonce, uint64_t hash, bool& found) const;
  void Place(uint32_t position, uint64_t hash);
  void Erase(size_t slot);
  void Grow();

  std::vector<Entry> ring_;
  size_t oldest_ = 0;  // once the ring is full (or held): the position overwritten next
  std::vector<uint64_t> index_;
  uint64_t seed_ = 0;
  struct Hint {
    Entry nonce{};
    uint64_t hash = 0;
    uint64_t oldest = 0;  // the oldest nonce's hash, when the ring is at kCapacity
    bool valid = false;
  };
  mutable Hint hint_;  // what the last Prefetch worked out
};

}  // namespace server
