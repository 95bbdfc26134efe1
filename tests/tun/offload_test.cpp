/*
 * Tests the checksum arithmetic, the virtio header's byte layout, the splitting of super-packets
 * and the merging of batches. Split runs a header and packet through Segmenter, and the tables
 * compare the resulting segments with expected sizes, header fields and checksums. Plan runs a
 * batch through Coalescer and flattens each planned write; Unwrap then feeds a merged write back
 * to Split. A merge therefore passes only if splitting it again returns the original packets byte
 * for byte.
 */
#include "tun/offload.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "support/ip_packet.h"
#include "tun/gso_header.h"

namespace tun {
namespace {

namespace ip = testsupport::ip;
using base::GetU16;
using base::GetU32;
using ip::Build;
using ip::Packet;
using ip::Shape;
using ip::SuperPacket;
using testing::GsoHeader;

// Each segment gets a buffer of exactly the size that Size(i) announces, and Write must fill all
// of it. If Make refuses the input, the failure is recorded and the result is empty, so the
// callers' count checks fail as well.
std::vector<Packet> Split(const VirtioHeader& h, const Packet& p) {
  auto s = Segmenter::Make(h, p);
  EXPECT_TRUE(s) << s.error().message();
  std::vector<Packet> out;
  if (!s) return out;
  for (size_t i = 0; i < s->Count(); ++i) {
    Packet seg(s->Size(i));
    EXPECT_EQ(s->Write(i, seg), seg.size());
    out.push_back(std::move(seg));
  }
  return out;
}

// The plain way: 16-bit words in host order, one at a time, the carries
// folded at the end.
uint16_t PlainHostOrderSum(std::span<const uint8_t> data, uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The start value is folded to 16 bits before this loop. A start close to 2^64 would otherwise
  // wrap on the first addition and lose its carry; from at most 0xffff, the words of a 65535-byte
  // input cannot overflow 64 bits.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    uint16_t w;
    std::memcpy(&w, &data[i], 2);
    sum += w;
  }
  // An odd last byte goes into the first byte of a zeroed word, as if a zero byte followed it in
  // memory. This holds on either byte order.
  if (data.size() % 2 == 1) {
    uint16_t w = 0;
    std::memcpy(&w, &data.back(), 1);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Every length around the word and block sizes, at every alignment, from a
// zero sum and from sums that carry out of 64 bits.
TEST(Checksum, MatchesThePlainSumAtEveryLengthAndAlignment) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 72; ++n) lengths.push_back(n);
  for (size_t n : {127, 128, 129, 1419, 1420, 1421, 65535}) lengths.push_back(n);
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xff}, uint8_t{0x5a}}) {
    // The 8 extra bytes leave room for the longest length at the largest offset: 7 + 65535 still
    // ends inside the buffer.
    std::vector<uint8_t> buffer(65535 + 8);
    // 0x5a stands for a varying pattern (11, 48, 85, ...), not for a constant fill. The 0xff fill
    // gives the largest words and so the most carries.
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = fill == 0x5a ? static_cast<uint8_t>(i * 37 + 11) : fill;
    for (size_t n : lengths) {
      for (size_t offset = 0; offset < 8; ++offset) {
        // The two large starts wrap almost at once. Adding 2 to 2^64 - 2 gives 0 with a carry, and
        // the sum is right only if that carry is added back to make 1.
        for (uint64_t start : {uint64_t{0}, uint64_t{0x1234}, ~uint64_t{0} - 1, ~uint64_t{0}}) {
          const std::span<const uint8_t> data(buffer.data() + offset, n);
          ASSERT_EQ(ChecksumFold(ChecksumAdd(data, start)), PlainHostOrderSum(data, start))
              << "fill " << int{fill} << ", " << n << " bytes at offset " << offset << ", from " << start;
        }
      }
    }
  }
}

TEST(VirtioHeader, RoundTripsInHostOrder) {
  VirtioHeader h{kVirtioNeedsChecksum, kGsoTcpV4, 54, 1368, 20, 16};
  std::array<uint8_t, kVirtioHeaderSize> raw{};
  WriteVirtioHeader(h, raw);
  uint16_t gso;
  // A round trip alone would also pass if writing and parsing swapped bytes in the same way.
  // Looking at the raw bytes pins the segment size to offset 4, after two single-byte fields and
  // the 16-bit header length, in host order.
  std::memcpy(&gso, raw.data() + 4, 2);
  EXPECT_EQ(gso, 1368);
  EXPECT_EQ(ParseVirtioHeader(raw), h);
}

// One super-packet, the segment size to cut it by, and the payload sizes that should come out.
struct SplitCase {
  std::string name;
  Shape shape;
  uint8_t type;
  uint16_t gsoSize;
  std::vector<size_t> payloads;  // expected per segment
};

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, SegmentsCarryTheirShareWithLengthsNumbersFlagsAndChecksums) {
  const auto& c = GetParam();
  Packet super = SuperPacket(c.shape);
  auto segments = Split(GsoHeader(super, c.type, c.gsoSize), super);
  // The loop below indexes payloads by segment, so a wrong count must end the test here.
  ASSERT_EQ(segments.size(), c.payloads.size());
  const size_t t = ip::TransportOffset(super);
  const size_t headers = t + (c.shape.udp ? 8 : 20 + c.shape.options);
  // Payload bytes carried by the earlier segments. It gives both the place in the super-packet to
  // compare with and the distance of the expected sequence number from the first.
  size_t offset = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    const Packet& s = segments[i];
    ASSERT_EQ(s.size(), headers + c.payloads[i]);
    EXPECT_TRUE(std::equal(s.begin() + static_cast<ptrdiff_t>(headers), s.end(),
                           super.begin() + static_cast<ptrdiff_t>(headers + offset)));
    if (c.shape.v6) {
      // The IPv6 length field leaves out the fixed 40-byte header, while the IPv4 total length
      // below counts its own header.
      EXPECT_EQ(GetU16(&s[4]), s.size() - 40);
    } else {
      EXPECT_EQ(GetU16(&s[2]), s.size());
      // The id rises by one per segment and wraps at 16 bits: from 0xfffe it goes to 0xffff, 0 and
      // 1.
      EXPECT_EQ(GetU16(&s[4]), static_cast<uint16_t>(c.shape.id + i));
      EXPECT_TRUE(ip::IPv4HeaderOk(s));
    }
    EXPECT_TRUE(ip::TransportChecksumOk(s));
    if (c.shape.udp) {
      // The UDP length covers its own 8-byte header and this segment's payload, not the whole
      // super-packet's.
      EXPECT_EQ(GetU16(&s[t + 4]), s.size() - t);
    } else {
      // Sequence numbers wrap at 32 bits: 0xfffffe00 is 512 below 2^32, so 1000 bytes later the
      // expected number is 488.
      EXPECT_EQ(GetU32(&s[t + 4]), static_cast<uint32_t>(c.shape.seq + offset));
      const bool last = i + 1 == segments.size();
      const uint8_t flags = s[t + 13];
      // PSH and FIN apply to the end of the data, so only the last segment may carry them. CWR
      // belongs to the first one alone, and ACK stays on all of them.
      EXPECT_EQ((flags & ip::kPsh) != 0, last && (c.shape.flags & ip::kPsh) != 0);
      EXPECT_EQ((flags & ip::kFin) != 0, last && (c.shape.flags & ip::kFin) != 0);
      EXPECT_EQ((flags & ip::kCwr) != 0, i == 0 && (c.shape.flags & ip::kCwr) != 0);
      EXPECT_NE(flags & ip::kAck, 0);
      // Options travel with every segment.
      EXPECT_TRUE(std::equal(s.begin() + static_cast<ptrdiff_t>(t + 20), s.begin() + static_cast<ptrdiff_t>(headers),
                             super.begin() + static_cast<ptrdiff_t>(t + 20)));
    }
    offset += c.payloads[i];
  }
}

// With all four set at once, a flag left on the wrong segment shows up. A lone segment is both
// first and last and keeps them all.
constexpr uint8_t kAllFlags = ip::kAck | ip::kPsh | ip::kFin | ip::kCwr;

// The sizes aim at the edges: an exact multiple of the segment size, a short tail, a payload
// smaller than one segment, and a tail of a single byte (2001 = 1000 + 1000 + 1), which gives the
// checksum an odd length.
INSTANTIATE_TEST_SUITE_P(
    Offload, SplitTable,
    ::testing::Values(
        SplitCase{"tcp4_even", {.payload = 3000, .flags = kAllFlags}, kGsoTcpV4, 1000, {1000, 1000, 1000}},
        SplitCase{"tcp4_short_last", {.payload = 2500, .seq = 0xfffffe00}, kGsoTcpV4, 1000, {1000, 1000, 500}},
        SplitCase{"tcp4_timestamps",
                  {.payload = 64000, .flags = kAllFlags, .options = 12},
                  kGsoTcpV4,
                  1368,
                  [] {
                    std::vector<size_t> v(47, 1368);
                    // 46 full segments hold 62928 of the 64000 bytes, which leaves 1072 for the
                    // 47th.
                    v.back() = 64000 - 46 * 1368;
                    return v;
                  }()},
        SplitCase{"tcp4_one_segment", {.payload = 800, .flags = kAllFlags}, kGsoTcpV4, 1000, {800}},
        SplitCase{"tcp4_id_wraps", {.payload = 4000, .id = 0xfffe}, kGsoTcpV4, 1000, {1000, 1000, 1000, 1000}},
        SplitCase{"tcp6",
                  {.v6 = true, .payload = 1440 * 5 + 7, .flags = kAllFlags},
                  kGsoTcpV6,
                  1440,
                  {1440, 1440, 1440, 1440, 1440, 7}},
        SplitCase{"udp4", {.udp = true, .payload = 2500}, kGsoUdpL4, 1200, {1200, 1200, 100}},
        SplitCase{"udp6_odd", {.v6 = true, .udp = true, .payload = 2001}, kGsoUdpL4, 1000, {1000, 1000, 1}}),
    [](const auto& info) { return info.param.name; });

struct PartialCase {
  std::string name;
  Shape shape;
};

class PartialChecksumTable : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PartialChecksumTable, CompletedAsAFullComputationWouldHaveIt) {
  Packet whole = Build(GetParam().shape);
  Packet partial = SuperPacket(GetParam().shape);
  // With type none and the checksum flag set, the packet is not cut but its checksum still has to
  // be completed. The one result must therefore equal the packet that was built with a full
  // checksum.
  VirtioHeader h = GsoHeader(partial, kGsoNone, 0);
  auto out = Split(h, partial);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], whole);
  EXPECT_TRUE(ip::TransportChecksumOk(out[0]));
}

// Odd payloads (1377 and 333) make the sum end on a half word, and the empty one leaves only the
// pseudo-header and the TCP header to be summed.
INSTANTIATE_TEST_SUITE_P(Offload, PartialChecksumTable,
                         ::testing::Values(PartialCase{"tcp4", {.payload = 1377}},
                                           PartialCase{"tcp4_empty", {.payload = 0}},
                                           PartialCase{"tcp6", {.v6 = true, .payload = 1000, .options = 12}},
                                           PartialCase{"udp4", {.udp = true, .payload = 333}},
                                           PartialCase{"udp6", {.v6 = true, .udp = true, .payload = 64}}),
                         [](const auto& info) { return info.param.name; });

TEST(Segmenter, PlainPacketPassesUnchanged) {
  Packet p = Build({.payload = 50});
  p[p.size() - 1] ^= 0xff;  // even a wrong checksum: not ours to judge
  // An all-zero header asks for neither splitting nor a checksum, so the bytes are not examined.
  // Three bytes that are no IP packet pass too, and an empty packet still counts as one segment,
  // of size 0.
  EXPECT_EQ(Split(VirtioHeader{}, p), std::vector<Packet>{p});
  Packet junk = {0x00, 0x01, 0x02};
  EXPECT_EQ(Split(VirtioHeader{}, junk), std::vector<Packet>{junk});
  EXPECT_EQ(Split(VirtioHeader{}, Packet{}), std::vector<Packet>{Packet{}});
}

// spoil damages a header and packet that were valid until then, and error is the exact text
// expected from Make.
struct MalformedCase {
  std::string name;
  std::function<void(VirtioHeader&, Packet&)> spoil;
  std::string error;
};

class MalformedTable : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTable, Rejected) {
  // Starts from 3000 payload bytes with a matching header, so the change made by spoil is what
  // Make has to object to.
  Packet p = SuperPacket({.payload = 3000});
  VirtioHeader h = GsoHeader(p, kGsoTcpV4, 1000);
  GetParam().spoil(h, p);
  auto s = Segmenter::Make(h, p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), GetParam().error);
}

// Two cuts differ by little: 30 bytes leave only half of the 20-byte TCP header, while 40 bytes
// keep both headers whole with nothing behind them, which is a different error.
INSTANTIATE_TEST_SUITE_P(
    Offload, MalformedTable,
    ::testing::Values(MalformedCase{"gso_size_zero", [](VirtioHeader& h, Packet&) { h.gsoSize = 0; }, "gso size 0"},
                      MalformedCase{"header_beyond_packet",
                                    [](VirtioHeader& h, Packet& p) { h.hdrLen = static_cast<uint16_t>(p.size() + 1); },
                                    "header longer than the packet"},
                      MalformedCase{"tcp_header_beyond_packet", [](VirtioHeader&, Packet& p) { p.resize(30); },
                                    "header longer than the packet"},
                      MalformedCase{"data_offset_beyond_packet",
                                    [](VirtioHeader&, Packet& p) {
                                      // Byte 32 is the TCP data offset (20 + 12). Its upper four
                                      // bits now claim 15 words, or 60 bytes, so the headers would
                                      // end at 80 in a 50-byte packet, although the header length
                                      // of 40 in the virtio header still fits.
                                      p[32] = 0xf0;
                                      p.resize(50);
                                    },
                                    "header longer than the packet"},
                      MalformedCase{"ufo", [](VirtioHeader& h, Packet&) { h.gsoType = 3; }, "unknown gso type"},
                      MalformedCase{"type_2", [](VirtioHeader& h, Packet&) { h.gsoType = 2; }, "unknown gso type"},
                      MalformedCase{"type_99", [](VirtioHeader& h, Packet&) { h.gsoType = 99; }, "unknown gso type"},
                      MalformedCase{"v6_type_on_v4", [](VirtioHeader& h, Packet&) { h.gsoType = kGsoTcpV6; },
                                    "gso type does not match the ip version"},
                      MalformedCase{"udp_type_on_tcp", [](VirtioHeader& h, Packet&) { h.gsoType = kGsoUdpL4; },
                                    "gso type does not match the transport protocol"},
                      MalformedCase{"no_payload", [](VirtioHeader&, Packet& p) { p.resize(40); },
                                    "gso packet without payload"},
                      MalformedCase{"empty",
                                    [](VirtioHeader& h, Packet& p) {
                                      p.clear();
                                      // With the old header length, an empty packet could be
                                      // refused for a header longer than the packet; 0 leaves the
                                      // missing IP header as the fault to report.
                                      h.hdrLen = 0;
                                    },
                                    "malformed ip header"},
                      MalformedCase{"not_ip", [](VirtioHeader&, Packet& p) { p[0] = 0x25; }, "malformed ip header"},
                      MalformedCase{"fragment", [](VirtioHeader&, Packet& p) { p[6] = 0x20; }, "fragmented gso packet"},
                      MalformedCase{"checksum_beyond_packet",
                                    [](VirtioHeader& h, Packet& p) {
                                      h.gsoType = kGsoNone;
                                      // The checksum would start at the last byte, 3039, and its
                                      // field 16 bytes further on, at 3055, outside the 3040-byte
                                      // packet. Type none shows that the bounds are checked
                                      // without any splitting too.
                                      h.csumStart = static_cast<uint16_t>(p.size() - 1);
                                    },
                                    "checksum offset beyond the packet"}),
    [](const auto& info) { return info.param.name; });

// ---- coalescing ----

std::vector<Packet> Stream(Shape base, std::vector<size_t> payloads, uint8_t lastFlags = ip::kAck) {
  // Each packet takes up where the one before it ended: the sequence number grows by the payload
  // size and the id by one. Only the last packet gets lastFlags; the others carry a plain ACK.
  std::vector<Packet> out;
  for (size_t i = 0; i < payloads.size(); ++i) {
    Shape s = base;
    s.payload = payloads[i];
    s.id = static_cast<uint16_t>(base.id + i);
    s.flags = i + 1 == payloads.size() ? lastFlags : ip::kAck;
    // The fill follows the position in the stream: 0 at sequence 1000 and 232 at 2000, which is
    // 1000 modulo 256. Packets joined in the wrong order therefore differ in their payload.
    s.fill = static_cast<uint8_t>(base.seq - 1000);
    out.push_back(Build(s));
    base.seq += static_cast<uint32_t>(payloads[i]);
  }
  return out;
}

struct Planned {
  std::vector<std::vector<size_t>> chains;  // packet indices per write
  std::vector<Packet> bytes;                // each write, flattened
};

Planned Plan(const std::vector<Packet>& packets) {
  // The views only point into packets, which must stay alive and unchanged until the writes have
  // been flattened.
  std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
  Coalescer c;
  Planned out;
  for (const auto& w : c.Plan(views)) {
    std::vector<size_t> chain;
    // The chain is walked by count, so what Next returns after the last member is never used as an
    // index.
    for (size_t i = w.first, n = 0; n < w.count; i = c.Next(i), ++n) chain.push_back(i);
    out.chains.push_back(chain);
    out.bytes.push_back(c.Flatten(w, views));
    // The announced size includes the virtio header, as the flattened bytes do.
    EXPECT_EQ(out.bytes.back().size(), w.bytes);
  }
  return out;
}

// What the kernel would make of one write: split again.
std::vector<Packet> Unwrap(const Packet& write) {
  auto h = ParseVirtioHeader(std::span<const uint8_t, kVirtioHeaderSize>(write.data(), kVirtioHeaderSize));
  return Split(h, Packet(write.begin() + kVirtioHeaderSize, write.end()));
}

std::vector<Packet> Concat(std::vector<Packet> a, const std::vector<Packet>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The batch is a function, so its packets are built when the test runs. Each inner list of chains
// is one expected write, with batch indices in joining order.
struct CoalesceCase {
  std::string name;
  std::function<std::vector<Packet>()> batch;
  std::vector<std::vector<size_t>> chains;
};

class CoalesceTable : public ::testing::TestWithParam<CoalesceCase> {};

TEST_P(CoalesceTable, GroupsSegmentsOfOneFlowAndSplitsBackToTheOriginals) {
  const auto packets = GetParam().batch();
  auto planned = Plan(packets);
  // Compares the order of the writes as well as their members: a write takes its place by its
  // first packet.
  EXPECT_EQ(planned.chains, GetParam().chains);
  for (size_t w = 0; w < planned.chains.size(); ++w) {
    SCOPED_TRACE("write " + std::to_string(w));
    const Packet& bytes = planned.bytes[w];
    const auto& chain = planned.chains[w];
    if (chain.size() == 1) {
      // As it is, behind a zero header.
      EXPECT_EQ(Packet(bytes.begin(), bytes.begin() + kVirtioHeaderSize), Packet(kVirtioHeaderSize, 0));
      EXPECT_EQ(Packet(bytes.begin() + kVirtioHeaderSize, bytes.end()), packets[chain[0]]);
      continue;
    }
    Packet super(bytes.begin() + kVirtioHeaderSize, bytes.end());
    auto h = ParseVirtioHeader(std::span<const uint8_t, kVirtioHeaderSize>(bytes.data(), kVirtioHeaderSize));
    EXPECT_EQ(h.flags, kVirtioNeedsChecksum);
    EXPECT_EQ(h.gsoType, ip::IsV6(super) ? kGsoTcpV6 : kGsoTcpV4);
    EXPECT_EQ(h.csumStart, ip::TransportOffset(super));
    // 16 is the checksum's place in a TCP header; the merged writes in this table are all TCP.
    EXPECT_EQ(h.csumOffset, 16);
    if (!ip::IsV6(super)) {
      EXPECT_TRUE(ip::IPv4HeaderOk(super));
    }
    // The checksum field holds the pseudo-header's sum for the whole length.
    std::vector<uint8_t> pseudo = ip::PseudoAndTransport(super);
    // Cuts off the TCP header and payload and leaves the pseudo-header alone, whose length field
    // already covers the whole super-packet.
    pseudo.resize(pseudo.size() - (super.size() - h.csumStart));
    EXPECT_EQ(GetU16(&super[h.csumStart + 16]), ip::PlainSum(pseudo));
    std::vector<Packet> expected;
    for (size_t i : chain) expected.push_back(packets[i]);
    // The decisive check: lengths, ids, sequence numbers, flags, options and checksums must all
    // come back as they were before the merge.
    EXPECT_EQ(Unwrap(bytes), expected);
  }
}

const Shape kFlowA{.payload = 0, .seq = 1000, .id = 100, .options = 12};
// Another source port makes this a separate flow, and it also has no TCP options where kFlowA has
// 12 bytes of them.
const Shape kFlowB{.payload = 0, .seq = 5000, .id = 900, .sourcePort = 40001};

INSTANTIATE_TEST_SUITE_P(
    Offload, CoalesceTable,
    ::testing::Values(
        CoalesceCase{"run_with_push_last",
                     [] {
                       // A shorter segment and a PSH are both accepted as long as they come at the
                       // end of the run.
                       return Stream(kFlowA, {1000, 1000, 1000, 1000, 500}, ip::kAck | ip::kPsh);
                     },
                     {{0, 1, 2, 3, 4}}},
        CoalesceCase{"ipv6_run",
                     [] {
                       return Stream({.v6 = true, .payload = 0}, {1440, 1440, 1440});
                     },
                     {{0, 1, 2}}},
        CoalesceCase{"two_flows_interleaved",
                     [] {
                       auto a = Stream(kFlowA, {1000, 1000, 1000});
                       auto b = Stream(kFlowB, {1200, 1200});
                       // Packets of another flow in between do not break a run, so each flow is
                       // collected across the whole batch.
                       return std::vector<Packet>{a[0], b[0], a[1], b[1], a[2]};
                     },
                     {{0, 2, 4}, {1, 3}}},
        CoalesceCase{"gap_in_sequence",
                     [] {
                       auto a = Stream(kFlowA, {1000, 1000});
                       Shape later = kFlowA;
                       // The first run ends at 1000 + 2000 = 3000, so a start at 4000 leaves 1000
                       // bytes missing and begins a new write.
                       later.seq = 4000;
                       return Concat(a, Stream(later, {1000, 1000}));
                     },
                     {{0, 1}, {2, 3}}},
        CoalesceCase{"short_segment_ends_the_run",
                     [] {
                       // The third packet follows on in sequence but cannot join. Splitting cuts
                       // equal pieces with only the last one shorter, so 2500 bytes would come
                       // back as 1000, 1000 and 500 instead of 1000, 500 and 1000.
                       return Stream(kFlowA, {1000, 500, 1000});
                     },
                     {{0, 1}, {2}}},
        CoalesceCase{"push_ends_the_run",
                     [] {
                       auto a = Stream(kFlowA, {1000, 1000}, ip::kAck | ip::kPsh);
                       Shape next = kFlowA;
                       // Sequence number and id both continue the first run exactly, which leaves
                       // the PSH as the reason for the break.
                       next.seq = 3000;
                       next.id = 102;
                       return Concat(a, Stream(next, {1000, 1000}));
                     },
                     {{0, 1}, {2, 3}}},
        CoalesceCase{"fin_not_joined",
                     [] {
                       // The FIN is on the last packet only. The two before it still merge, and
                       // the FIN goes out on its own.
                       return Stream(kFlowA, {1000, 1000, 1000}, ip::kAck | ip::kFin);
                     },
                     {{0, 1}, {2}}},
        CoalesceCase{"pure_acks_and_udp_alone",
                     [] {
                       // Packets without payload have nothing to join, and the UDP packets stay
                       // separate although they are alike and full-sized.
                       return std::vector<Packet>{Build({.payload = 0, .seq = 1}), Build({.payload = 0, .seq = 1}),
                                                  Build({.udp = true, .payload = 1000}),
                                                  Build({.udp = true, .payload = 1000})};
                     },
                     {{0}, {1}, {2}, {3}}},
        CoalesceCase{"syn_alone", [] { return std::vector<Packet>{Build({.payload = 10, .flags = ip::kSyn})}; }, {{0}}},
        CoalesceCase{"different_ack_numbers",
                     [] {
                       auto a = Stream(kFlowA, {1000, 1000});
                       Shape next = kFlowA;
                       // The sequence goes on without a gap, but the acknowledgement number has
                       // changed, and one merged header could carry only one of the two.
                       next.seq = 3000;
                       next.ack = 778;
                       return Concat(a, Stream(next, {1000}));
                     },
                     {{0, 1}, {2}}},
        CoalesceCase{"not_ip",
                     [] {
                       // Neither the two stray bytes nor the empty packet can be read as IP; each
                       // still gets a write of its own and is not dropped.
                       return std::vector<Packet>{Packet{0x00, 0x01}, Packet{}};
                     },
                     {{0}, {1}}},
        CoalesceCase{"up_to_64k", [] { return Stream({.payload = 0}, std::vector<size_t>(60, 1400)); },
                     [] {
                       // 40 + 46 * 1400 = 64440 fits, a 47th would not.
                       std::vector<size_t> first(46), second(14);
                       // With a 47th segment the packet would be 40 + 47 * 1400 = 65840 bytes,
                       // more than the 65535 that a 16-bit IP length can express. The remaining 14
                       // packets start the second write at index 46.
                       for (size_t i = 0; i < 46; ++i) first[i] = i;
                       for (size_t i = 0; i < 14; ++i) second[i] = 46 + i;
                       return std::vector<std::vector<size_t>>{first, second};
                     }()}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tun
