// Super-packets on the TUN device.
//
// With IFF_VNET_HDR every packet on the device carries a virtio-net header in
// front. Once TCP (and UDP) segmentation offload is on, one read may bring a
// super-packet: IP and transport headers once, then up to 64 KiB of payload
// that stands for many packets of gsoSize bytes each, with the transport
// checksum left for us to fill in. The Segmenter turns such a read back into
// the ordinary IP packets the rest of the client handles. The other way, the
// Coalescer joins consecutive TCP segments of one flow into one super-packet
// the kernel takes in one write.
//
// Everything here is pure: bytes in, bytes out, no device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tun {

inline constexpr size_t kVirtioHeaderSize = 10;  // struct virtio_net_hdr, host byte order on the device

// Header flags.
inline constexpr uint8_t kVirtioNeedsChecksum = 1;  // fill in the checksum at csumStart + csumOffset

// Segmentation types.
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;   // UDP segmentation (IPv4 or IPv6)
inline constexpr uint8_t kGsoEcn = 0x80;  // TCP with ECN: CWR on the first segment only, as always

// The largest packet one read or write of the device can carry.
inline constexpr size_t kMaxSuperPacket = 65535;

struct VirtioHeader {
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
  bool operator==(const VirtioHeader&) const = default;
};

VirtioHeader ParseVirtioHeader(std::span<const uint8_t, kVirtioHeaderSize> in);
void WriteVirtioHeader(const VirtioHeader& h, std::span<uint8_t, kVirtioHeaderSize> out);

// The Internet checksum's one's-complement sum of `data`, added to `sum`
// (unfolded, in host byte order of 16-bit words read in place).
uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum = 0);
// Folds a sum to 16 bits; the result is stored with memcpy, as it was read.
uint16_t ChecksumFold(uint64_t sum);

// The IP packets behind one read of the device (the bytes after the virtio
// header). Packets without segmentation come out as they are, with a partial
// checksum completed. `packet` must outlive the Segmenter.
class Segmenter {
 public:
  // Rejects what no kernel sends: "gso size 0", "header longer than the
  // packet", "unknown gso type", and packets whose headers do not match the
  // type.
  [[nodiscard]] static base::Result<Segmenter> Make(const VirtioHeader& header, std::span<const uint8_t> packet);

  size_t Count() const { return count_; }
  // Length of packet i.
  size_t Size(size_t i) const;
  // Writes packet i to the start of out, which must hold Size(i) bytes.
  size_t Write(size_t i, std::span<uint8_t> out) const;

 private:
  Segmenter() = default;

  std::span<const uint8_t> packet_;
  VirtioHeader header_;
  size_t count_ = 1;
  size_t headers_ = 0;    // IP + transport header bytes, repeated in every segment
  size_t transport_ = 0;  // offset of the transport header
  size_t payload_ = 0;    // bytes after the headers
  bool v6_ = false;
  bool tcp_ = false;
  bool segmented_ = false;
};

// One write to the device: the head (virtio header, then for a super-packet
// the rewritten IP and TCP headers of its first segment) followed by, for each
// packet of the chain, the whole packet (a single one) or its payload.
struct DeviceWrite {
  static constexpr size_t kMaxHead = kVirtioHeaderSize + 60 + 60;  // IPv4 with options or IPv6, TCP with options
  std::array<uint8_t, kMaxHead> head{};
  size_t headSize = kVirtioHeaderSize;
  size_t first = 0;  // index of the first packet in the batch
  size_t count = 1;
  size_t skip = 0;   // bytes of every packet left out (its headers) when count > 1
  size_t bytes = 0;  // total write size, head included
};

// Plans the writes of one batch of IP packets to the device. Consecutive TCP
// segments of one flow (same addresses and ports, same headers but for the
// sequence number, plain ACK with PSH allowed on the last, back-to-back
// sequence numbers, equal sizes but a shorter last one) become one
// super-packet; everything else is written as it is behind a zero header.
// Within a flow the order stays; flows may pass each other.
class Coalescer {
 public:
  // The packets must stay valid until the writes are done.
  std::span<const DeviceWrite> Plan(std::span<const std::span<const uint8_t>> packets);
  // Index of the packet after `i` in its write's chain.
  size_t Next(size_t i) const { return next_[i]; }
  // The write's bytes in one buffer (tests, benchmarks).
  std::vector<uint8_t> Flatten(const DeviceWrite& w, std::span<const std::span<const uint8_t>> packets) const;

 private:
  // Per write: what a segment needs to match to join it.
  struct Group {
    bool open = false;  // a TCP segment run that may take more segments
    bool v6 = false;
    size_t transport = 0;  // offset of the TCP header
    size_t headers = 0;    // IP + TCP header bytes
    size_t segment = 0;    // payload of each segment but the last
    size_t payload = 0;    // payload bytes so far
    uint32_t nextSeq = 0;  // sequence number the next segment must carry
    size_t last = 0;       // index of the last packet
    bool push = false;     // the last segment carries PSH
  };
  std::vector<DeviceWrite> writes_;
  std::vector<Group> groups_;
  std::vector<size_t> next_;
};

}  // namespace tun
