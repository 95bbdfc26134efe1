// A virtio-net header and a packet, as one read of the TUN device brings
// them: the Segmenter either rejects them or writes Count() packets of the
// sizes it announced, whose payloads, put back together, are the input's
// (a packet that needs nothing done comes out as it went in). Runs of those
// segments that the Coalescer joins split back into exactly the same packets.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <vector>

#include "tun/offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < tun::kVirtioHeaderSize || size > tun::kVirtioHeaderSize + tun::kMaxSuperPacket) return 0;
  auto header = tun::ParseVirtioHeader(std::span<const uint8_t, tun::kVirtioHeaderSize>(data, tun::kVirtioHeaderSize));
  std::span<const uint8_t> packet(data + tun::kVirtioHeaderSize, size - tun::kVirtioHeaderSize);
  auto segmenter = tun::Segmenter::Make(header, packet);
  if (!segmenter) return 0;
  if (segmenter->Count() == 0) std::abort();
  // A one-byte segment size makes tens of thousands: look at the first few.
  const size_t count = segmenter->Count() < 128 ? segmenter->Count() : 128;
  std::vector<std::vector<uint8_t>> segments;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> out(segmenter->Size(i));
    if (out.size() > tun::kMaxSuperPacket || segmenter->Write(i, out) != out.size()) std::abort();
    segments.push_back(std::move(out));
  }
  if (count == segmenter->Count()) {
    size_t total = 0;
    for (const auto& seg : segments) total += seg.size();
    if (count == 1) {
      const bool untouched = header.flags == 0 && header.gsoType == tun::kGsoNone;
      if (untouched && !std::equal(segments[0].begin(), segments[0].end(), packet.begin(), packet.end())) std::abort();
    } else {
      // Every segment repeats the headers once more than the input has them.
      if (total < packet.size() || (total - packet.size()) % (count - 1) != 0) std::abort();
      const size_t headers = (total - packet.size()) / (count - 1);
      std::vector<uint8_t> joined;
      for (const auto& seg : segments) {
        if (seg.size() <= headers) std::abort();
        joined.insert(joined.end(), seg.begin() + static_cast<ptrdiff_t>(headers), seg.end());
      }
      if (!std::equal(joined.begin(), joined.end(), packet.begin() + static_cast<ptrdiff_t>(headers), packet.end())) {
        std::abort();
      }
    }
  }
  std::vector<std::span<const uint8_t>> views(segments.begin(), segments.end());
  tun::Coalescer coalescer;
  for (const auto& w : coalescer.Plan(views)) {
    auto bytes = coalescer.Flatten(w, views);
    if (bytes.size() != w.bytes || bytes.size() > tun::kVirtioHeaderSize + tun::kMaxSuperPacket) std::abort();
    if (w.count == 1) continue;
    auto again = tun::Segmenter::Make(
        tun::ParseVirtioHeader(std::span<const uint8_t, tun::kVirtioHeaderSize>(bytes.data(), tun::kVirtioHeaderSize)),
        std::span<const uint8_t>(bytes).subspan(tun::kVirtioHeaderSize));
    if (!again || again->Count() != w.count) std::abort();
    for (size_t i = w.first, n = 0; n < w.count; i = coalescer.Next(i), ++n) {
      std::vector<uint8_t> out(again->Size(n));
      again->Write(n, out);
      if (out != segments[i]) std::abort();
    }
  }
  return 0;
}
