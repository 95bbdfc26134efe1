// IPv4/IPv6 TCP and UDP packets for the offload tests, with checksums
// computed here the plain way (big-endian 16-bit words, one at a time), apart
// from the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tun/offload.h"

namespace tun::testing {

using Packet = std::vector<uint8_t>;

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(Be16(p)) << 16 | Be16(p + 2); }
inline void SetBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void SetBe32(uint8_t* p, uint32_t v) {
  SetBe16(p, v >> 16);
  SetBe16(p + 2, v);
}

// One's-complement sum of big-endian words, folded.
inline uint16_t PlainSum(const std::vector<uint8_t>& bytes) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) s += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (bytes.size() % 2 == 1) s += static_cast<uint32_t>(bytes.back()) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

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
  v.insert(v.end(), {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, Protocol(p)});
  v.insert(v.end(), p.begin() + static_cast<ptrdiff_t>(t), p.end());
  return v;
}

inline size_t ChecksumField(const Packet& p) { return TransportOffset(p) + (Protocol(p) == 6 ? 16 : 6); }

inline bool TransportChecksumOk(const Packet& p) { return PlainSum(PseudoAndTransport(p)) == 0xffff; }
inline bool IPv4HeaderOk(const Packet& p) {
  return PlainSum(std::vector<uint8_t>(p.begin(), p.begin() + static_cast<ptrdiff_t>(TransportOffset(p)))) == 0xffff;
}

// Sets the IPv4 header checksum and the transport checksum.
inline void FillChecksums(Packet& p) {
  if (!IsV6(p)) {
    const size_t ihl = TransportOffset(p);
    p[10] = p[11] = 0;
    SetBe16(&p[10], static_cast<uint16_t>(~PlainSum(std::vector<uint8_t>(p.begin(), p.begin() + ihl))));
  }
  const size_t at = ChecksumField(p);
  p[at] = p[at + 1] = 0;
  uint16_t sum = static_cast<uint16_t>(~PlainSum(PseudoAndTransport(p)));
  if (Protocol(p) == 17 && sum == 0) sum = 0xffff;
  SetBe16(&p[at], sum);
}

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
    SetBe16(&p[4], static_cast<uint32_t>(transport + s.payload));
    p[6] = s.udp ? 17 : 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 2;  // fd00::2
    p[24] = 0xfd;
    p[39] = 1;  // fd00::1
  } else {
    p[0] = 0x45;
    SetBe16(&p[2], static_cast<uint32_t>(p.size()));
    SetBe16(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = s.udp ? 17 : 6;
    SetBe32(&p[12], 0x0a090002);
    SetBe32(&p[16], 0x0a090001);
  }
  uint8_t* t = &p[ip];
  SetBe16(t, s.sourcePort);
  SetBe16(t + 2, 5201);
  if (s.udp) {
    SetBe16(t + 4, static_cast<uint32_t>(8 + s.payload));
  } else {
    SetBe32(t + 4, s.seq);
    SetBe32(t + 8, s.ack);
    t[12] = static_cast<uint8_t>((20 + s.options) / 4 << 4);
    t[13] = s.flags;
    SetBe16(t + 14, 502);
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
  SetBe16(&p[at], PlainSum(pseudo));
  return p;
}

// The virtio-net header the kernel puts in front of such a super-packet.
inline VirtioHeader GsoHeader(const Packet& p, uint8_t type, uint16_t gsoSize) {
  VirtioHeader h;
  h.flags = kVirtioNeedsChecksum;
  h.gsoType = type;
  h.gsoSize = gsoSize;
  h.csumStart = static_cast<uint16_t>(TransportOffset(p));
  h.csumOffset = Protocol(p) == 6 ? 16 : 6;
  h.hdrLen = static_cast<uint16_t>(h.csumStart + (Protocol(p) == 6 ? (p[h.csumStart + 12] >> 4) * 4 : 8));
  return h;
}

}  // namespace tun::testing
