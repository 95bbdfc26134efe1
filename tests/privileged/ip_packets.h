// Hand-built IP packets for tests that talk to a real kernel through a TUN
// device: ICMP echo requests with correct checksums, and checks for the
// kernel's replies.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace ippackets {

using Bytes = std::vector<uint8_t>;

inline uint16_t Checksum(const uint8_t* data, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2 != 0) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline constexpr uint8_t kEchoData[] = {'k', 'i', 'v', 'r', 'o', '-', 't', 'u', 'n'};
inline constexpr uint16_t kEchoId = 0x4b56;

// IPv4 ICMP echo request src -> dst (dotted text), id kEchoId.
inline Bytes Ping4(const char* src, const char* dst, uint16_t sequence = 1) {
  Bytes p(20 + 8 + sizeof kEchoData, 0);
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  Put16(&p[10], Checksum(p.data(), 20));
  uint8_t* icmp = &p[20];
  icmp[0] = 8;  // echo request
  Put16(&icmp[4], kEchoId);
  Put16(&icmp[6], sequence);
  std::memcpy(&icmp[8], kEchoData, sizeof kEchoData);
  Put16(&icmp[2], Checksum(icmp, 8 + sizeof kEchoData));
  return p;
}

// True for the IPv4 echo reply to `request` (addresses swapped, same id,
// sequence and data).
inline bool IsEchoReply4(const Bytes& reply, const Bytes& request) {
  if (reply.size() != request.size() || reply[0] != 0x45 || reply[9] != 1 || reply[20] != 0) return false;
  return std::memcmp(&reply[12], &request[16], 4) == 0 && std::memcmp(&reply[16], &request[12], 4) == 0 &&
         std::memcmp(&reply[24], &request[24], request.size() - 24) == 0;
}

// IPv6 ICMPv6 echo request src -> dst, id kEchoId.
inline Bytes Ping6(const char* src, const char* dst, uint16_t sequence = 1) {
  const size_t payload = 8 + sizeof kEchoData;
  Bytes p(40 + payload, 0);
  p[0] = 0x60;
  Put16(&p[4], static_cast<uint16_t>(payload));
  p[6] = 58;  // ICMPv6
  p[7] = 64;  // hop limit
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  uint8_t* icmp = &p[40];
  icmp[0] = 128;  // echo request
  Put16(&icmp[4], kEchoId);
  Put16(&icmp[6], sequence);
  std::memcpy(&icmp[8], kEchoData, sizeof kEchoData);
  // Pseudo-header: both addresses, upper-layer length, next header.
  uint32_t sum = 0;
  for (size_t i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  sum += static_cast<uint32_t>(payload) + 58;
  Put16(&icmp[2], Checksum(icmp, payload, sum));
  return p;
}

// True for the ICMPv6 echo reply to `request`.
inline bool IsEchoReply6(const Bytes& reply, const Bytes& request) {
  if (reply.size() != request.size() || reply[0] >> 4 != 6 || reply[6] != 58 || reply[40] != 129) return false;
  return std::memcmp(&reply[8], &request[24], 16) == 0 && std::memcmp(&reply[24], &request[8], 16) == 0 &&
         std::memcmp(&reply[44], &request[44], request.size() - 44) == 0;
}

}  // namespace ippackets
