/*
 * Encodes and decodes the 16-byte datagram header and its payload. Outgoing packets either come
 * from a builder and go through Serialize, or have their header written in place by WriteHeader;
 * both end in PutHeader, so the two paths give the same layout. Incoming datagrams are checked in
 * ParseView, and ParsePacket adds an owning copy on top of it.
 */
#include "protocol/packet.h"

#include <algorithm>

#include "base/byte_order.h"

namespace protocol {
namespace {

// Header field offsets; the sizes follow from the next offset.
constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 4;
constexpr size_t kTypeOffset = 5;
constexpr size_t kSequenceOffset = 6;
constexpr size_t kSessionOffset = 10;
constexpr size_t kLengthOffset = 14;
static_assert(kLengthOffset + 2 == HeaderSize);

void PutHeader(uint8_t* out, uint32_t magic, uint8_t version, uint8_t type, uint32_t sequence, uint32_t sessionID,
               uint16_t length) {
  base::PutU32(out + kMagicOffset, magic);
  out[kVersionOffset] = version;
  out[kTypeOffset] = type;
  base::PutU32(out + kSequenceOffset, sequence);
  base::PutU32(out + kSessionOffset, sessionID);
  base::PutU16(out + kLengthOffset, length);
}

// Sequence stays 0 for the caller to set, and Length stays 0 until Serialize derives it from the
// payload.
Packet NewPacket(uint8_t type, uint32_t sessionID, std::vector<uint8_t> payload) {
  Packet p;
  p.Magic = MagicNumber;
  p.Version = ProtocolVersion;
  p.Type = type;
  p.SessionID = sessionID;
  p.Payload = std::move(payload);
  return p;
}

}  // namespace

base::Result<std::vector<uint8_t>> Packet::Serialize() {
  // Has to precede the cast to 16 bits, where a payload of 65536 bytes would turn into a length of
  // 0.
  if (Payload.size() > MaxPayloadSize) return base::Fail("payload too large");
  Length = static_cast<uint16_t>(Payload.size());
  std::vector<uint8_t> out(HeaderSize + Payload.size());
  PutHeader(out.data(), Magic, Version, Type, Sequence, SessionID, Length);
  std::copy(Payload.begin(), Payload.end(), out.begin() + HeaderSize);
  return out;
}

// The order of checks matters: the header must be present before the magic number and length are
// read. The view borrows data and owns nothing.
base::Result<PacketView> ParseView(std::span<const uint8_t> data) {
  if (data.size() < HeaderSize) return base::Fail("packet too short");
  const uint8_t* in = data.data();
  if (base::GetU32(in + kMagicOffset) != MagicNumber) return base::Fail("invalid magic number");
  const uint16_t length = base::GetU16(in + kLengthOffset);
  // The subtraction cannot wrap, since at least 16 bytes are known to be there. A 20-byte datagram
  // holds 4 payload bytes: a stated length of 5 is refused, while 3 is accepted and the last byte
  // stays outside the view.
  if (data.size() - HeaderSize < length) return base::Fail("packet payload incomplete");
  return PacketView{.Type = in[kTypeOffset],
                    .Sequence = base::GetU32(in + kSequenceOffset),
                    .SessionID = base::GetU32(in + kSessionOffset),
                    .Payload = data.subspan(HeaderSize, length)};
}

base::Result<Packet> ParsePacket(std::span<const uint8_t> data) {
  auto view = ParseView(data);
  if (!view) return base::Fail(view.error());
  Packet p;
  p.Magic = MagicNumber;
  // The view carries no version, so it is read from the datagram itself, which ParseView has found
  // long enough.
  p.Version = data[kVersionOffset];
  p.Type = view->Type;
  p.Sequence = view->Sequence;
  p.SessionID = view->SessionID;
  p.Length = static_cast<uint16_t>(view->Payload.size());
  p.Payload.assign(view->Payload.begin(), view->Payload.end());
  return p;
}

Packet NewHandshakePacket(uint32_t sessionID, std::vector<uint8_t> payload) {
  return NewPacket(PacketTypeHandshake, sessionID, std::move(payload));
}

Packet NewDataPacket(uint32_t sessionID, std::vector<uint8_t> payload) {
  return NewPacket(PacketTypeData, sessionID, std::move(payload));
}

Packet NewKeepalivePacket(uint32_t sessionID) { return NewPacket(PacketTypeKeepalive, sessionID, {}); }

Packet NewErrorPacket(uint32_t sessionID, std::string_view text) {
  return NewPacket(PacketTypeError, sessionID, std::vector<uint8_t>(text.begin(), text.end()));
}

// The length is written as given; unlike Serialize, nothing here compares it with the payload.
void WriteHeader(uint8_t* out, uint8_t type, uint32_t sequence, uint32_t sessionID, uint16_t length) {
  PutHeader(out, MagicNumber, ProtocolVersion, type, sequence, sessionID, length);
}

}  // namespace protocol
