#include "datapath/datapath.h"

#include <algorithm>

namespace datapath {

SendSlots::SendSlots(size_t count, size_t innerCapacity)
    : count_(count),
      innerCapacity_(std::min(innerCapacity, kMaxInnerPacket)),
      slotSize_(kInnerOffset + innerCapacity_ + crypto::TagSize),
      storage_(new uint8_t[count * slotSize_]),
      lengths_(new size_t[count]) {}

base::Result<std::span<const uint8_t>> SendSlots::Seal(size_t i, const crypto::Cipher& cipher, uint32_t id,
                                                       Numbering& numbering) {
  uint8_t* slot = Slot(i);
  const size_t inner = lengths_[i];
  auto nonce = std::span<uint8_t, crypto::NonceSize>(slot + kNonceOffset, crypto::NonceSize);
  if (auto made = crypto::RandomNonce(nonce); !made) return base::Fail(made.error());
  if (auto sealed = cipher.Seal(nonce, {slot + kInnerOffset, inner}, slot + kInnerOffset); !sealed) {
    return base::Fail(sealed.error());
  }
  const size_t payload = crypto::SealOverhead + inner;  // at most MaxPayloadSize by the capacity
  protocol::WriteHeader(slot, protocol::PacketTypeData, numbering.Next(), id, static_cast<uint16_t>(payload));
  return std::span<const uint8_t>(slot, protocol::HeaderSize + payload);
}

base::Result<std::span<uint8_t>> OpenInPlace(const crypto::Cipher* cipher, std::span<uint8_t> payload) {
  if (payload.size() < crypto::NonceSize) return base::Fail("ciphertext too short");
  // An unknown session reads like a forged packet.
  if (cipher == nullptr || payload.size() < crypto::SealOverhead) {
    return base::Fail(std::string(crypto::kAuthFailedText));
  }
  auto nonce = std::span<const uint8_t, crypto::NonceSize>(payload.data(), crypto::NonceSize);
  uint8_t* inner = payload.data() + crypto::NonceSize;
  if (auto opened = cipher->Open(nonce, payload.subspan(crypto::NonceSize), inner); !opened) {
    return base::Fail(opened.error());
  }
  return std::span<uint8_t>(inner, payload.size() - crypto::SealOverhead);
}

}  // namespace datapath
