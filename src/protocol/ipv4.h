// The IPv4 header fields the tunnel reads from the IP packets it carries: the
// server routes by the destination, owns and checks by the source, and knows
// its own probe's answer by the rest. Offsets after RFC 791; options, if any,
// follow the fixed 20 bytes.
//
//   0 version | header length   2 total length   8 TTL   9 protocol
//   10 header checksum   12 source   16 destination   20 options or data
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace protocol {

inline constexpr uint8_t IPv4Version = 4;
inline constexpr size_t IPv4VersionOffset = 0;      // version in the high 4 bits, header length in 32-bit words below
inline constexpr size_t IPv4TotalLengthOffset = 2;  // the whole packet's bytes, header included
inline constexpr size_t IPv4TtlOffset = 8;
inline constexpr size_t IPv4ProtocolOffset = 9;  // of what follows the header (1: ICMP)
inline constexpr size_t IPv4ChecksumOffset = 10;
inline constexpr size_t IPv4SourceOffset = 12;
inline constexpr size_t IPv4DestinationOffset = 16;
inline constexpr size_t IPv4AddressSize = 4;
inline constexpr size_t IPv4HeaderSize = IPv4DestinationOffset + IPv4AddressSize;  // without options

struct IPv4Header {
  size_t HeaderLength = 0;   // bytes: the header length field times four
  uint16_t TotalLength = 0;  // as the packet says it: see ReadIPv4Header
  uint8_t Protocol = 0;
  uint32_t Source = 0;       // host byte order
  uint32_t Destination = 0;  // host byte order
};

// The header at the start of `packet`; nothing when it holds fewer than
// IPv4HeaderSize bytes or is not version 4 (an IPv6 packet is no fault, so
// this is an answer, not an error). The lengths are reported as written, not
// judged: routing and the source rule need only the addresses, a packet that
// claims more than it holds is the kernel's to refuse when it is written,
// and one refused here would pass the source rule unread.
std::optional<IPv4Header> ReadIPv4Header(std::span<const uint8_t> packet);

}  // namespace protocol
