#include "tun/offload.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/byte_order.h"

namespace tun {
namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kTcpChecksumOffset = 16;
constexpr size_t kUdpChecksumOffset = 6;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
constexpr size_t kNone = static_cast<size_t>(-1);

// A checksum result goes back the way its words were read: as host-order words in place.
void PutSum(uint8_t* p, uint16_t sum) { std::memcpy(p, &sum, 2); }

struct IpLayout {
  bool v6 = false;
  size_t transport = 0;  // offset of the transport header
  uint8_t protocol = 0;  // IPv6: the first next-header; extension headers are not followed
};

std::optional<IpLayout> ParseIp(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  if (p[0] >> 4 == 4) {
    size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (p.size() < kIPv4MinHeader || ihl < kIPv4MinHeader || ihl > p.size()) return std::nullopt;
    return IpLayout{false, ihl, p[9]};
  }
  if (p[0] >> 4 == 6) {
    if (p.size() < kIPv6Header) return std::nullopt;
    return IpLayout{true, kIPv6Header, p[6]};
  }
  return std::nullopt;
}

// The pseudo-header of the transport checksum: addresses, protocol, length.
uint64_t PseudoHeaderSum(const uint8_t* ip, bool v6, uint8_t protocol, size_t length) {
  uint64_t sum = v6 ? ChecksumAdd({ip + 8, 32}) : ChecksumAdd({ip + 12, 8});
  const uint8_t tail[4] = {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  return ChecksumAdd(tail, sum);
}

void FillIPv4HeaderChecksum(uint8_t* ip, size_t ihl) {
  ip[10] = ip[11] = 0;
  PutSum(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({ip, ihl}))));
}

}  // namespace

VirtioHeader ParseVirtioHeader(std::span<const uint8_t, kVirtioHeaderSize> in) {
  VirtioHeader h;
  h.flags = in[0];
  h.gsoType = in[1];
  std::memcpy(&h.hdrLen, in.data() + 2, 2);
  std::memcpy(&h.gsoSize, in.data() + 4, 2);
  std::memcpy(&h.csumStart, in.data() + 6, 2);
  std::memcpy(&h.csumOffset, in.data() + 8, 2);
  return h;
}

void WriteVirtioHeader(const VirtioHeader& h, std::span<uint8_t, kVirtioHeaderSize> out) {
  out[0] = h.flags;
  out[1] = h.gsoType;
  std::memcpy(out.data() + 2, &h.hdrLen, 2);
  std::memcpy(out.data() + 4, &h.gsoSize, 2);
  std::memcpy(out.data() + 6, &h.csumStart, 2);
  std::memcpy(out.data() + 8, &h.csumOffset, 2);
}

uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum) {
  // 64-bit loads, each added as its two 32-bit halves to 64-bit accumulators:
  // no carry to take around per word, and four chains that do not wait for
  // each other. The sum of 16-bit words in any grouping folds to the same
  // one's-complement result. A half is below 2^32, so the accumulators hold
  // any buffer under 2^34 bytes.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t a = 0, b = 0, c = 0, d = 0;
  auto halves = [](uint64_t w) { return (w & 0xffffffff) + (w >> 32); };
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    a += halves(w[0]);
    b += halves(w[1]);
    c += halves(w[2]);
    d += halves(w[3]);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    a += halves(w);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    a += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    a += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);  // an odd last byte is the first byte of a zero-padded word
    a += w;
  }
  const uint64_t total = a + b + c + d;
  sum += total;
  return sum + (sum < total ? 1 : 0);  // the end-around carry
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

base::Result<Segmenter> Segmenter::Make(const VirtioHeader& header, std::span<const uint8_t> packet) {
  Segmenter s;
  s.packet_ = packet;
  s.header_ = header;
  const uint8_t type = header.gsoType & static_cast<uint8_t>(~kGsoEcn);
  if (type == kGsoNone) {
    if ((header.flags & kVirtioNeedsChecksum) != 0 &&
        static_cast<size_t>(header.csumStart) + header.csumOffset + 2 > packet.size()) {
      return base::Fail("checksum offset beyond the packet");
    }
    return s;
  }
  if (type != kGsoTcpV4 && type != kGsoTcpV6 && type != kGsoUdpL4) return base::Fail("unknown gso type");
  if (header.gsoSize == 0) return base::Fail("gso size 0");
  if (header.hdrLen > packet.size()) return base::Fail("header longer than the packet");
  auto ip = ParseIp(packet);
  if (!ip) return base::Fail("malformed ip header");
  s.tcp_ = type != kGsoUdpL4;
  if ((type == kGsoTcpV4 && ip->v6) || (type == kGsoTcpV6 && !ip->v6)) {
    return base::Fail("gso type does not match the ip version");
  }
  if (ip->protocol != (s.tcp_ ? kProtoTcp : kProtoUdp)) {
    return base::Fail("gso type does not match the transport protocol");
  }
  if (!ip->v6 && (base::GetU16(packet.data() + 6) & 0x3fff) != 0) return base::Fail("fragmented gso packet");
  size_t transportHeader = kUdpHeader;
  if (s.tcp_) {
    if (ip->transport + kTcpMinHeader > packet.size()) return base::Fail("header longer than the packet");
    transportHeader = static_cast<size_t>(packet[ip->transport + 12] >> 4) * 4;
    if (transportHeader < kTcpMinHeader) return base::Fail("malformed tcp header");
  }
  s.v6_ = ip->v6;
  s.transport_ = ip->transport;
  s.headers_ = ip->transport + transportHeader;
  if (s.headers_ > packet.size()) return base::Fail("header longer than the packet");
  s.payload_ = packet.size() - s.headers_;
  if (s.payload_ == 0) return base::Fail("gso packet without payload");
  s.segmented_ = true;
  s.count_ = (s.payload_ + header.gsoSize - 1) / header.gsoSize;
  return s;
}

size_t Segmenter::Size(size_t i) const {
  if (!segmented_) return packet_.size();
  return headers_ + std::min<size_t>(header_.gsoSize, payload_ - i * header_.gsoSize);
}

size_t Segmenter::Write(size_t i, std::span<uint8_t> out) const {
  uint8_t* o = out.data();
  if (!segmented_) {
    if (packet_.empty()) return 0;  // nothing to copy (and memcpy takes no null pointer)
    std::memcpy(o, packet_.data(), packet_.size());
    if ((header_.flags & kVirtioNeedsChecksum) != 0) {
      // The field holds the pseudo-header's sum: the sum from csumStart to the
      // end, field included, is the checksum's complement.
      const size_t start = header_.csumStart;
      uint16_t sum = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({o + start, packet_.size() - start})));
      auto ip = ParseIp(packet_);
      // UDP sends "no checksum" as zero, so a computed zero goes out as all ones.
      if (sum == 0 && ip && ip->protocol == kProtoUdp && ip->transport == start &&
          header_.csumOffset == kUdpChecksumOffset) {
        sum = 0xffff;
      }
      PutSum(o + start + header_.csumOffset, sum);
    }
    return packet_.size();
  }
  const size_t offset = i * header_.gsoSize;
  const size_t length = std::min<size_t>(header_.gsoSize, payload_ - offset);
  const size_t total = headers_ + length;
  std::memcpy(o, packet_.data(), headers_);
  std::memcpy(o + headers_, packet_.data() + headers_ + offset, length);
  if (v6_) {
    base::PutU16(o + 4, static_cast<uint16_t>(total - kIPv6Header));
  } else {
    base::PutU16(o + 2, static_cast<uint16_t>(total));
    base::PutU16(o + 4, static_cast<uint16_t>(base::GetU16(packet_.data() + 4) +
                                              i));  // IDs step, as the segments would have had
    FillIPv4HeaderChecksum(o, transport_);
  }
  uint8_t* t = o + transport_;
  const size_t transportLength = total - transport_;
  size_t checksumAt = kUdpChecksumOffset;
  if (tcp_) {
    base::PutU32(t + 4, base::GetU32(packet_.data() + transport_ + 4) + static_cast<uint32_t>(offset));
    uint8_t flags = t[13];
    if (i + 1 < count_) flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));  // only the last ends or pushes
    if (i > 0) flags &= static_cast<uint8_t>(~kTcpCwr);                       // only the first reduces the window
    t[13] = flags;
    checksumAt = kTcpChecksumOffset;
  } else {
    base::PutU16(t + 4, static_cast<uint16_t>(transportLength));
  }
  t[checksumAt] = t[checksumAt + 1] = 0;
  uint64_t sum = PseudoHeaderSum(o, v6_, tcp_ ? kProtoTcp : kProtoUdp, transportLength);
  uint16_t checksum = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({t, transportLength}, sum)));
  if (!tcp_ && checksum == 0) checksum = 0xffff;
  PutSum(t + checksumAt, checksum);
  return total;
}

namespace {

// What the coalescer needs to know of a TCP segment.
struct Segment {
  bool v6 = false;
  size_t transport = 0;
  size_t headers = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

std::optional<Segment> ParseSegment(std::span<const uint8_t> p) {
  auto ip = ParseIp(p);
  if (!ip || ip->protocol != kProtoTcp) return std::nullopt;
  // Only whole, unfragmented packets whose length field is the packet's.
  if (ip->v6) {
    if (base::GetU16(p.data() + 4) + kIPv6Header != p.size()) return std::nullopt;
  } else if (base::GetU16(p.data() + 2) != p.size() || (base::GetU16(p.data() + 6) & 0x3fff) != 0) {
    return std::nullopt;
  }
  if (ip->transport + kTcpMinHeader > p.size()) return std::nullopt;
  const uint8_t* t = p.data() + ip->transport;
  size_t tcpHeader = static_cast<size_t>(t[12] >> 4) * 4;
  if (tcpHeader < kTcpMinHeader || ip->transport + tcpHeader > p.size()) return std::nullopt;
  Segment s;
  s.v6 = ip->v6;
  s.transport = ip->transport;
  s.headers = ip->transport + tcpHeader;
  s.payload = p.size() - s.headers;
  s.seq = base::GetU32(t + 4);
  s.flags = t[13];
  return s;
}

// Same addresses and ports.
bool SameFlow(const uint8_t* a, const uint8_t* b, bool v6, size_t transport) {
  const bool addresses = v6 ? std::memcmp(a + 8, b + 8, 32) == 0 : std::memcmp(a + 12, b + 12, 8) == 0;
  return addresses && std::memcmp(a + transport, b + transport, 4) == 0;
}

// Every header byte that must be equal for two segments to be one stream of
// a super-packet: all but lengths, IDs, checksums, sequence numbers and flags.
bool SameHeaders(const uint8_t* a, const uint8_t* b, bool v6, size_t transport, size_t headers) {
  if (v6) {
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 2) != 0) return false;
  } else if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0 ||
             std::memcmp(a + 12, b + 12, transport - 12) != 0) {
    return false;
  }
  const uint8_t* ta = a + transport;
  const uint8_t* tb = b + transport;
  return std::memcmp(ta + 8, tb + 8, 5) == 0 &&                         // ACK number, data offset
         std::memcmp(ta + 14, tb + 14, 2) == 0 &&                       // window
         std::memcmp(ta + 18, tb + 18, headers - transport - 18) == 0;  // urgent pointer, options
}

}  // namespace

std::span<const DeviceWrite> Coalescer::Plan(std::span<const std::span<const uint8_t>> packets) {
  writes_.clear();
  groups_.clear();
  next_.assign(packets.size(), kNone);
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto p = packets[i];
    auto seg = ParseSegment(p);
    bool joined = false;
    if (seg) {
      // The latest open run of this flow, if any.
      for (size_t g = groups_.size(); g-- > 0;) {
        Group& group = groups_[g];
        if (!group.open || group.v6 != seg->v6 || group.transport != seg->transport) continue;
        const uint8_t* first = packets[writes_[g].first].data();
        if (!SameFlow(first, p.data(), seg->v6, seg->transport)) continue;
        const bool fits = seg->headers == group.headers && seg->payload > 0 && seg->payload <= group.segment &&
                          (seg->flags == kTcpAck || seg->flags == (kTcpAck | kTcpPsh)) && seg->seq == group.nextSeq &&
                          group.headers + group.payload + seg->payload <= kMaxSuperPacket &&
                          SameHeaders(first, p.data(), seg->v6, seg->transport, seg->headers);
        if (fits) {
          next_[group.last] = i;
          group.last = i;
          group.payload += seg->payload;
          group.nextSeq += static_cast<uint32_t>(seg->payload);
          group.push = (seg->flags & kTcpPsh) != 0;
          // A short segment or a push ends the run.
          group.open = seg->payload == group.segment && !group.push;
          ++writes_[g].count;
          joined = true;
        } else {
          group.open = false;  // nothing of this flow may pass this packet
        }
        break;
      }
    }
    if (joined) continue;
    DeviceWrite w;
    w.first = i;
    w.bytes = kVirtioHeaderSize + p.size();
    writes_.push_back(w);
    Group group;
    if (seg && seg->payload > 0 && seg->flags == kTcpAck) {
      group.open = true;
      group.v6 = seg->v6;
      group.transport = seg->transport;
      group.headers = seg->headers;
      group.segment = seg->payload;
      group.payload = seg->payload;
      group.nextSeq = seg->seq + static_cast<uint32_t>(seg->payload);
    }
    group.last = i;
    groups_.push_back(group);
  }

  for (size_t g = 0; g < writes_.size(); ++g) {
    DeviceWrite& w = writes_[g];
    const Group& group = groups_[g];
    if (w.count == 1) continue;  // the zero header is already there
    const uint8_t* first = packets[w.first].data();
    const size_t total = group.headers + group.payload;
    VirtioHeader h;
    h.flags = kVirtioNeedsChecksum;
    h.gsoType = group.v6 ? kGsoTcpV6 : kGsoTcpV4;
    h.hdrLen = static_cast<uint16_t>(group.headers);
    h.gsoSize = static_cast<uint16_t>(group.segment);
    h.csumStart = static_cast<uint16_t>(group.transport);
    h.csumOffset = kTcpChecksumOffset;
    WriteVirtioHeader(h, std::span<uint8_t, kVirtioHeaderSize>(w.head.data(), kVirtioHeaderSize));
    uint8_t* ip = w.head.data() + kVirtioHeaderSize;
    std::memcpy(ip, first, group.headers);
    if (group.v6) {
      base::PutU16(ip + 4, static_cast<uint16_t>(total - kIPv6Header));
    } else {
      base::PutU16(ip + 2, static_cast<uint16_t>(total));
      FillIPv4HeaderChecksum(ip, group.transport);
    }
    uint8_t* t = ip + group.transport;
    if (group.push) t[13] |= kTcpPsh;
    // A partial checksum: the pseudo-header's sum, for the kernel to finish.
    t[16] = t[17] = 0;
    PutSum(t + 16, ChecksumFold(PseudoHeaderSum(ip, group.v6, kProtoTcp, total - group.transport)));
    w.headSize = kVirtioHeaderSize + group.headers;
    w.skip = group.headers;
    w.bytes = kVirtioHeaderSize + total;
  }
  return writes_;
}

std::vector<uint8_t> Coalescer::Flatten(const DeviceWrite& w, std::span<const std::span<const uint8_t>> packets) const {
  std::vector<uint8_t> out(w.head.begin(), w.head.begin() + static_cast<ptrdiff_t>(w.headSize));
  for (size_t i = w.first, n = 0; n < w.count; i = next_[i], ++n) {
    auto rest = packets[i].subspan(w.skip);
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

}  // namespace tun
