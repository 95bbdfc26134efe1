// Hand-built IPv4/IPv6 packets for tests: TCP and UDP packets and the
// super-packets the kernel hands a TUN device, ICMP echo requests for a real
// kernel to answer, and bare IPv4 packets for paths that only look at the
// addresses. Checksums are computed here the plain way (big-endian 16-bit
// words, one at a time), apart from the code under test.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/byte_order.h"

namespace testsupport::ip {

using Packet = std::vector<uint8_t>;

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// One's-complement sum of big-endian words added to `sum`, folded.
inline uint16_t PlainSum(const uint8_t* data, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += base::GetU16(data + i);
  if (len % 2 == 1) sum += static_cast<uint32_t>(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
inline uint16_t PlainSum(const std::vector<uint8_t>& bytes) { return PlainSum(bytes.data(), bytes.size()); }

inline bool IsV6(const Packet& p) { return p[0] >> 4 == 6; }
inline size_t TransportOffset(const Packet& p) { return IsV6(p) ? 40 : static_cast<size_t>(p[0] & 0x0f) * 4; }
inline uint8_t Protocol(const Packet& p) { return IsV6(p) ? p[6] : p[9]; }

// Pseudo-header followed by the transport header and payload.
inline std::vector<uint8_t> PseudoAndTransport(const Packet& p) {
  const size_t t = TransportOffset(p);
  const size_t len = p.size() - t;
  std::vector<uint8_t> v;
  if (IsV6(p)) {
    v.assign(p.begin() + 8, p.begin() + 40);
  } else {
    v.assign(p.begin() + 12, p.begin() + 20);
  }
  v.insert(v.end(), {0, 0, 0, 0, 0, 0, 0, Protocol(p)});
  base::PutU16(v.data() + v.size() - 6, static_cast<uint16_t>(len));
  v.insert(v.end(), p.begin() + static_cast<ptrdiff_t>(t), p.end());
  return v;
}

inline size_t ChecksumField(const Packet& p) { return TransportOffset(p) + (Protocol(p) == 6 ? 16 : 6); }

inline bool TransportChecksumOk(const Packet& p) { return PlainSum(PseudoAndTransport(p)) == 0xffff; }
inline bool IPv4HeaderOk(const Packet& p) { return PlainSum(p.data(), TransportOffset(p)) == 0xffff; }

// Sets the IPv4 header checksum and the transport checksum.
inline void FillChecksums(Packet& p) {
  if (!IsV6(p)) {
    const size_t ihl = TransportOffset(p);
    p[10] = p[11] = 0;
    base::PutU16(&p[10], static_cast<uint16_t>(~PlainSum(p.data(), ihl)));
  }
  const size_t at = ChecksumField(p);
  p[at] = p[at + 1] = 0;
  uint16_t sum = static_cast<uint16_t>(~PlainSum(PseudoAndTransport(p)));
  if (Protocol(p) == 17 && sum == 0) sum = 0xffff;
  base::PutU16(&p[at], sum);
}

// A TCP or UDP packet between 10.9.0.2 (fd00::2) port sourcePort and
// 10.9.0.1 (fd00::1) port 5201.
struct Shape {
  bool v6 = false;
  bool udp = false;
  size_t payload = 100;
  uint32_t seq = 1000;
  uint8_t flags = kAck;
  uint16_t id = 0x1234;
  uint16_t sourcePort = 40000;
  uint32_t ack = 777;
  size_t options = 0;  // TCP option bytes (a multiple of 4)
  uint8_t fill = 0;    // payload byte i is fill + i
};

inline Packet Build(const Shape& s) {
  const size_t ip = s.v6 ? 40 : 20;
  const size_t transport = s.udp ? 8 : 20 + s.options;
  Packet p(ip + transport + s.payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    base::PutU16(&p[4], static_cast<uint16_t>(transport + s.payload));
    p[6] = s.udp ? 17 : 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 2;  // fd00::2
    p[24] = 0xfd;
    p[39] = 1;  // fd00::1
  } else {
    p[0] = 0x45;
    base::PutU16(&p[2], static_cast<uint16_t>(p.size()));
    base::PutU16(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = s.udp ? 17 : 6;
    base::PutU32(&p[12], 0x0a090002);
    base::PutU32(&p[16], 0x0a090001);
  }
  uint8_t* t = &p[ip];
  base::PutU16(t, s.sourcePort);
  base::PutU16(t + 2, 5201);
  if (s.udp) {
    base::PutU16(t + 4, static_cast<uint16_t>(8 + s.payload));
  } else {
    base::PutU32(t + 4, s.seq);
    base::PutU32(t + 8, s.ack);
    t[12] = static_cast<uint8_t>((20 + s.options) / 4 << 4);
    t[13] = s.flags;
    base::PutU16(t + 14, 502);
    for (size_t i = 0; i < s.options; ++i) t[20 + i] = i % 4 == 0 ? 1 : static_cast<uint8_t>(i);  // NOPs and bytes
  }
  for (size_t i = 0; i < s.payload; ++i) p[ip + transport + i] = static_cast<uint8_t>(s.fill + i);
  FillChecksums(p);
  return p;
}

// A super-packet as the kernel hands it over: one set of headers, the whole
// payload, lengths of the whole, and in the checksum field only the
// pseudo-header's sum (the kernel leaves the rest to the device).
inline Packet SuperPacket(const Shape& s) {
  Packet p = Build(s);
  const size_t at = ChecksumField(p);
  std::vector<uint8_t> pseudo = PseudoAndTransport(p);
  pseudo.resize(pseudo.size() - (p.size() - TransportOffset(p)));  // the pseudo-header alone
  base::PutU16(&p[at], PlainSum(pseudo));
  return p;
}

// `size` bytes of `fill` whose first byte reads as IPv4 with a 20-byte
// header, for paths that only move packets.
inline Packet FilledIPv4(size_t size, uint8_t fill) {
  Packet p(size, fill);
  p[0] = 0x45;
  return p;
}

// A bare IPv4 packet src -> dst (host order) of `size` bytes, its total
// length set and the rest `fill`, for paths that read only the addresses.
inline Packet IPv4Packet(uint32_t src, uint32_t dst, uint8_t fill, size_t size = 60) {
  Packet p = FilledIPv4(size, fill);
  base::PutU16(&p[2], static_cast<uint16_t>(size));
  base::PutU32(&p[12], src);
  base::PutU32(&p[16], dst);
  return p;
}

inline constexpr uint8_t kEchoData[] = {'k', 'i', 'v', 'r', 'o', '-', 't', 'u', 'n'};
inline constexpr uint16_t kEchoId = 0x4b56;

// IPv4 ICMP echo request src -> dst (dotted text), id kEchoId.
inline Packet Ping4(const char* src, const char* dst, uint16_t sequence = 1) {
  Packet p(20 + 8 + sizeof kEchoData, 0);
  p[0] = 0x45;
  base::PutU16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  base::PutU16(&p[10], static_cast<uint16_t>(~PlainSum(p.data(), 20)));
  uint8_t* icmp = &p[20];
  icmp[0] = 8;  // echo request
  base::PutU16(&icmp[4], kEchoId);
  base::PutU16(&icmp[6], sequence);
  std::memcpy(&icmp[8], kEchoData, sizeof kEchoData);
  base::PutU16(&icmp[2], static_cast<uint16_t>(~PlainSum(icmp, 8 + sizeof kEchoData)));
  return p;
}

// True for the IPv4 echo reply to `request` (addresses swapped, same id,
// sequence and data).
inline bool IsEchoReply4(const Packet& reply, const Packet& request) {
  if (reply.size() != request.size() || reply[0] != 0x45 || reply[9] != 1 || reply[20] != 0) return false;
  return std::memcmp(&reply[12], &request[16], 4) == 0 && std::memcmp(&reply[16], &request[12], 4) == 0 &&
         std::memcmp(&reply[24], &request[24], request.size() - 24) == 0;
}

// IPv6 ICMPv6 echo request src -> dst, id kEchoId.
inline Packet Ping6(const char* src, const char* dst, uint16_t sequence = 1) {
  const size_t payload = 8 + sizeof kEchoData;
  Packet p(40 + payload, 0);
  p[0] = 0x60;
  base::PutU16(&p[4], static_cast<uint16_t>(payload));
  p[6] = 58;  // ICMPv6
  p[7] = 64;  // hop limit
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  uint8_t* icmp = &p[40];
  icmp[0] = 128;  // echo request
  base::PutU16(&icmp[4], kEchoId);
  base::PutU16(&icmp[6], sequence);
  std::memcpy(&icmp[8], kEchoData, sizeof kEchoData);
  // Pseudo-header: both addresses, upper-layer length, next header.
  const uint32_t pseudo = PlainSum(&p[8], 32, static_cast<uint32_t>(payload) + 58);
  base::PutU16(&icmp[2], static_cast<uint16_t>(~PlainSum(icmp, payload, pseudo)));
  return p;
}

// True for the ICMPv6 echo reply to `request`.
inline bool IsEchoReply6(const Packet& reply, const Packet& request) {
  if (reply.size() != request.size() || reply[0] >> 4 != 6 || reply[6] != 58 || reply[40] != 129) return false;
  return std::memcmp(&reply[8], &request[24], 16) == 0 && std::memcmp(&reply[24], &request[8], 16) == 0 &&
         std::memcmp(&reply[44], &request[44], request.size() - 44) == 0;
}

}  // namespace testsupport::ip
