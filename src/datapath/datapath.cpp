/*
 * Keeps a batch of outgoing packets in one allocation of equal slots and seals or opens packets
 * where they lie. The payload format is left to crypto::SealPayload and crypto::OpenPayload; the
 * code here supplies the offsets and the header.
 */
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
  // For a 100-byte inner packet the payload is 128 bytes from offset 16, and the datagram is 144
  // bytes.
  auto payload =
      crypto::SealPayload(cipher, {slot + kInnerOffset, inner}, {slot + kNonceOffset, inner + crypto::SealOverhead});
  // Returning here leaves numbering untouched, so a failed seal uses up no packet number.
  if (!payload) return base::Fail(payload.error());
  // At most MaxPayloadSize: the capacity is capped at kMaxInnerPacket.
  protocol::WriteHeader(slot, protocol::PacketTypeData, numbering.Next(), id, static_cast<uint16_t>(*payload));
  return std::span<const uint8_t>(slot, protocol::HeaderSize + *payload);
}

base::Result<std::span<uint8_t>> OpenInPlace(const crypto::Cipher* cipher, std::span<uint8_t> payload) {
  auto inner = payload.size() >= crypto::NonceSize ? payload.subspan(crypto::NonceSize) : std::span<uint8_t>();
  auto opened = crypto::OpenPayload(cipher, payload, inner);
  if (!opened) return base::Fail(opened.error());
  return inner.first(*opened);
}

}  // namespace datapath
