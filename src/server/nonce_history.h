// Which nonces a session's data packets have carried: exactly the last
// kCapacity of them, so that a copy of one of those packets is known
// however its unsigned header was edited.
//
// The header's sequence number is not covered by the tag and clients draw
// every nonce at random, so the nonce is the only mark of a packet that a
// replay cannot change, and there is no order to slide a window over: the
// nonces are kept as they are, in a ring (oldest overwritten first) with an
// open-addressing index of ring positions beside it. Both start small and
// double as packets come, so a session costs what it has carried, up to
// 65,536 x 12 bytes of ring plus 131,072 x 4 bytes of index (1.25 MiB).
// A lookup or an insert touches a few index slots and one or two ring
// entries; the index stays at most half full.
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

  bool Contains(Nonce nonce) const;
  // Records `nonce`, forgetting the oldest once kCapacity are held; false
  // (and nothing changes) if it is held already.
  bool Insert(Nonce nonce);
  size_t Size() const { return ring_.size(); }
  // Heap bytes held now.
  size_t MemoryBytes() const { return ring_.capacity() * kNonceSize + index_.capacity() * sizeof(uint32_t); }

 private:
  using Entry = std::array<uint8_t, kNonceSize>;
  static constexpr size_t kFirstCapacity = 64;
  // Index slot: 0 when empty, else the ring position + 1 (17 bits) under
  // 15 bits of the nonce's hash, which spare most ring reads on a miss.
  static constexpr uint32_t kPositionBits = 17;
  static constexpr uint32_t kPositionMask = (1u << kPositionBits) - 1;

  uint64_t Hash(const uint8_t* nonce) const;
  static uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 49) << kPositionBits; }
  // The slot that holds `nonce`, or the empty slot where it would go.
  size_t Find(const uint8_t* nonce, uint64_t hash, bool& found) const;
  void Place(uint32_t position, uint64_t hash);
  void Erase(size_t slot);
  void Grow();

  std::vector<Entry> ring_;
  size_t oldest_ = 0;  // once the ring is full: the position overwritten next
  std::vector<uint32_t> index_;
  uint64_t seed_ = 0;
};

}  // namespace server
