/*
 * Decodes the fixed part of an IPv4 header into host-order fields, reading only after the size
 * check has passed.
 */
#include "protocol/ipv4.h"

#include "base/byte_order.h"

namespace protocol {

std::optional<IPv4Header> ReadIPv4Header(std::span<const uint8_t> packet) {
  if (packet.size() < IPv4HeaderSize) return std::nullopt;
  const uint8_t* in = packet.data();
  if (in[IPv4VersionOffset] >> 4 != IPv4Version) return std::nullopt;
  // The low four bits count 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20 bytes.
  return IPv4Header{.HeaderLength = static_cast<size_t>(in[IPv4VersionOffset] & 0x0f) * 4,
                    .TotalLength = base::GetU16(in + IPv4TotalLengthOffset),
                    .Protocol = in[IPv4ProtocolOffset],
                    .Source = base::GetU32(in + IPv4SourceOffset),
                    .Destination = base::GetU32(in + IPv4DestinationOffset)};
}

}  // namespace protocol
