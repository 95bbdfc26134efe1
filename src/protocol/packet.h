// Datagrams between the tunnel client and the VPN server: a packed 16-byte
// big-endian header and up to 65535 payload bytes.
//
//   0 magic "KIVR" | 4 version | 5 type | 6 sequence | 10 session ID | 14 length | 16 payload
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace protocol {

inline constexpr uint32_t MagicNumber = 0x4B495652;  // "KIVR"
inline constexpr uint8_t ProtocolVersion = 1;

inline constexpr uint8_t PacketTypeHandshake = 1;  // payload: HandshakePayload
inline constexpr uint8_t PacketTypeData = 2;       // payload: sealed IP packet
inline constexpr uint8_t PacketTypeKeepalive = 3;  // no payload
inline constexpr uint8_t PacketTypeError = 255;    // payload: text, no terminator

inline constexpr size_t HeaderSize = 16;
inline constexpr size_t MaxPayloadSize = 65535;

struct Packet {
  uint32_t Magic = 0;
  uint8_t Version = 0;
  uint8_t Type = 0;
  uint32_t Sequence = 0;
  uint32_t SessionID = 0;
  uint16_t Length = 0;  // set from Payload by Serialize
  std::vector<uint8_t> Payload;

  // Header then payload; "payload too large" over 65535 bytes.
  [[nodiscard]] base::Result<std::vector<uint8_t>> Serialize();
};

// Decodes one datagram; the payload is copied, so the caller may reuse data.
[[nodiscard]] base::Result<Packet> ParsePacket(std::span<const uint8_t> data);

// The same decoding without the copy, for the data path: Payload points into
// the datagram, which must outlive the view.
struct PacketView {
  uint8_t Type = 0;
  uint32_t Sequence = 0;
  uint32_t SessionID = 0;
  std::span<const uint8_t> Payload;
};
[[nodiscard]] base::Result<PacketView> ParseView(std::span<const uint8_t> data);

Packet NewHandshakePacket(uint32_t sessionID, std::vector<uint8_t> payload);
Packet NewDataPacket(uint32_t sessionID, std::vector<uint8_t> payload);
Packet NewKeepalivePacket(uint32_t sessionID);
// An error packet: the text as the payload, without a terminator.
Packet NewErrorPacket(uint32_t sessionID, std::string_view text);

// Writes a version-1 header in place, for the data path that seals straight
// after a reserved header. out must hold HeaderSize bytes.
void WriteHeader(uint8_t* out, uint8_t type, uint32_t sequence, uint32_t sessionID, uint16_t length);

}  // namespace protocol
