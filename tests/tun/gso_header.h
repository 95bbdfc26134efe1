// The virtio-net header the kernel puts in front of a super-packet built by
// support/ip_packet.h, for the offload tests and their fuzz seeds.
#pragma once

#include <cstdint>

#include "support/ip_packet.h"
#include "tun/offload.h"

namespace tun::testing {

inline VirtioHeader GsoHeader(const testsupport::ip::Packet& p, uint8_t type, uint16_t gsoSize) {
  using testsupport::ip::Protocol;
  VirtioHeader h;
  h.flags = kVirtioNeedsChecksum;
  h.gsoType = type;
  h.gsoSize = gsoSize;
  h.csumStart = static_cast<uint16_t>(testsupport::ip::TransportOffset(p));
  h.csumOffset = Protocol(p) == 6 ? 16 : 6;
  h.hdrLen = static_cast<uint16_t>(h.csumStart + (Protocol(p) == 6 ? (p[h.csumStart + 12] >> 4) * 4 : 8));
  return h;
}

}  // namespace tun::testing
