// A virtio-net header and a packet, as one read of the TUN device brings
// them: the Segmenter either rejects them or writes Count() packets of the
// sizes it announced. Runs of those segments that the Coalescer joins split
// back into exactly the same packets.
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
