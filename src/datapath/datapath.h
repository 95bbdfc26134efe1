// The data path both ends share. A packet read from the device lands in a
// slot behind room for the header and the nonce, is sealed where it lies and
// framed without a copy:
//
//   | header (16) | nonce (12) | inner packet ... | tag (16) |
//
// A received data packet is opened where it lies too: its inner packet ends
// up right behind the nonce. Nothing here reads a socket or a device, so the
// client's pumps and the server's threads are loops around these calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "crypto/manager.h"
#include "protocol/packet.h"

namespace datapath {

inline constexpr size_t kNonceOffset = protocol::HeaderSize;
inline constexpr size_t kInnerOffset = kNonceOffset + crypto::NonceSize;
// The largest inner packet that one data packet carries.
inline constexpr size_t kMaxInnerPacket = protocol::MaxPayloadSize - crypto::SealOverhead;

// The numbers of one session's data packets, the first being 1. Any thread
// that sends for the session may take one; no lock.
class Numbering {
 public:
  uint32_t Next() { return last_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The last number handed out, 0 before the first.
  uint32_t Last() const { return last_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> last_{0};
};

// One batch of slots for the packets of one device read burst. Owned by one
// thread; the slots are reused batch after batch.
class SendSlots {
 public:
  // count slots, each holding an inner packet of up to innerCapacity bytes
  // (at most kMaxInnerPacket).
  SendSlots(size_t count, size_t innerCapacity);

  size_t capacity() const { return count_; }
  size_t size() const { return size_; }
  bool full() const { return size_ == count_; }
  void Clear() { size_ = 0; }

  // Where the next inner packet is read to; only while !full().
  std::span<uint8_t> Room() { return {Slot(size_) + kInnerOffset, innerCapacity_}; }
  // The packet read into Room() has n bytes.
  void Add(size_t n) { lengths_[size_++] = n; }
  std::span<const uint8_t> Inner(size_t i) const { return {Slot(i) + kInnerOffset, lengths_[i]}; }

  // Seals packet i under cipher with a fresh random nonce, in place, and puts
  // a data packet header for session `id` with the next number in front:
  // the datagram to send. Errors come from the nonce source or the cipher.
  [[nodiscard]] base::Result<std::span<const uint8_t>> Seal(size_t i, const crypto::Cipher& cipher, uint32_t id,
                                                            Numbering& numbering);

 private:
  uint8_t* Slot(size_t i) const { return storage_.get() + i * slotSize_; }

  size_t count_, innerCapacity_, slotSize_;
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> storage_;  // uninitialised: pages never used stay untouched
  std::unique_ptr<size_t[]> lengths_;
};

// Opens a data packet's payload (nonce | ciphertext | tag) in place; the
// inner packet then starts right behind the nonce. "ciphertext too short"
// under a nonce's length; no cipher (no key for that session), a payload
// without room for a tag, or a failed check: the authentication failure.
[[nodiscard]] base::Result<std::span<uint8_t>> OpenInPlace(const crypto::Cipher* cipher, std::span<uint8_t> payload);

}  // namespace datapath
