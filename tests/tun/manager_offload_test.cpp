// The manager in its super-packet form, over a SOCK_SEQPACKET pair whose
// other end plays a kernel that speaks the virtio-net header.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "support/ip_packet.h"
#include "tun/manager.h"

namespace tun {
namespace {

using namespace std::chrono_literals;
namespace ip = testsupport::ip;
using ip::Build;
using ip::Packet;
using ip::Shape;

// SOCK_SEQPACKET keeps message boundaries, so one write on peer arrives as one device read, header
// and packet together. The destructor closes only peer, since fds[0] is handed to the manager.
struct VirtioPair {
  std::unique_ptr<Manager> manager;
  int peer = -1;
  VirtioPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    auto m = Manager::Adopt(fds[0], kInterfaceName, "10.9.0.2", base::HostRunner(), Manager::Format::kVirtio);
    EXPECT_TRUE(m.has_value());
    manager = std::move(*m);
    peer = fds[1];
  }
  ~VirtioPair() { close(peer); }

  void Send(const VirtioHeader& h, const Packet& p) {
    // Header and packet go out in a single write; two writes would arrive as two separate
    // messages.
    Packet raw(kVirtioHeaderSize);
    WriteVirtioHeader(h, std::span<uint8_t, kVirtioHeaderSize>(raw.data(), kVirtioHeaderSize));
    raw.insert(raw.end(), p.begin(), p.end());
    ASSERT_EQ(write(peer, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  }
  // One write as the kernel would see it, or empty when nothing is there.
  Packet Take() {
    // The buffer has room for a header and the largest super-packet, because recv on this socket
    // type cuts off whatever does not fit.
    Packet buf(kVirtioHeaderSize + kMaxSuperPacket);
    ssize_t n = recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
    // An error, such as nothing waiting, ends up the same as a zero-length read: an empty packet.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
};

TEST(TunOffloadedDevice, ASuperPacketIsReadAsItsPacketsOneAtATime) {
  VirtioPair p;
  Packet super = Build({.payload = 2500, .flags = ip::kAck | ip::kPsh});
  // The fields are flags, type, header length 40 (20 IP and 20 TCP), segment payload 1000,
  // checksum start 20 and the checksum's offset 16 from there.
  p.Send(VirtioHeader{kVirtioNeedsChecksum, kGsoTcpV4, 40, 1000, 20, 16}, super);
  Packet plain = Build({.udp = true, .payload = 30});
  p.Send(VirtioHeader{}, plain);

  std::vector<size_t> sizes;
  std::array<uint8_t, 2048> buf{};
  // The 2500 payload bytes come out as 1000, 1000 and 500, each behind 40 bytes of headers: 1040,
  // 1040 and 540.
  for (int i = 0; i < 3; ++i) {
    auto n = p.manager->Read(buf, base::Clock::now() + 1s);
    ASSERT_TRUE(n) << n.error().message();
    sizes.push_back(*n);
    EXPECT_TRUE(ip::TransportChecksumOk(Packet(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n))));
    // While segments remain, a reader that only takes what is there gets
    // them, and a waiter sees them though the device itself is empty.
    EXPECT_EQ(p.manager->Pending(), i < 2);
    // The deadline is already past, so this never waits. On the last pass no segment is left, but
    // the plain packet is still in the socket and keeps the device readable.
    EXPECT_TRUE(p.manager->WaitReadable(base::Clock::time_point::min()));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1040, 1040, 540}));
  auto n = p.manager->Read(buf, base::Clock::time_point::min());
  ASSERT_TRUE(n);
  EXPECT_EQ(Packet(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), plain);
  // Segments and socket are both used up now, so a deadline in the past gives a timeout at once.
  auto none = p.manager->Read(buf, base::Clock::time_point::min());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "read tun: i/o timeout");
  auto idle = p.manager->WaitReadable(base::Clock::time_point::min());
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), "read tun: i/o timeout");
}

TEST(TunOffloadedDevice, MalformedReadsFailAloneAndTooSmallBuffersDropTheRest) {
  VirtioPair p;
  Packet super = Build({.payload = 3000});
  // A segment size of 0 cannot divide the payload. The error must use up this message only, so
  // that the next Read reaches the good super-packet behind it.
  p.Send(VirtioHeader{kVirtioNeedsChecksum, kGsoTcpV4, 40, 0, 20, 16}, super);
  p.Send(VirtioHeader{kVirtioNeedsChecksum, kGsoTcpV4, 40, 1000, 20, 16}, super);
  Packet plain = Build({.payload = 10});
  p.Send(VirtioHeader{}, plain);

  std::array<uint8_t, 2048> buf{};
  auto bad = p.manager->Read(buf, base::Clock::now() + 1s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read tun: gso size 0");
  // The first segment needs 1040 bytes and only 500 are offered. The other two segments are
  // dropped with it, so Pending() turns false and the next Read returns the plain packet.
  std::array<uint8_t, 500> small{};
  auto tooBig = p.manager->Read(small, base::Clock::now() + 1s);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "read tun: packet larger than the buffer");
  EXPECT_FALSE(p.manager->Pending());
  auto next = p.manager->Read(buf, base::Clock::now() + 1s);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(Packet(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*next)), plain);
}

TEST(TunOffloadedDevice, ABatchOfOneFlowIsOneWriteAndTheRestGoAsTheyAre) {
  VirtioPair p;
  std::vector<Packet> batch;
  for (uint32_t i = 0; i < 3; ++i) {
    // Sequence numbers rise by the payload size and ids by one, as in consecutive segments of one
    // TCP stream.
    batch.push_back(Build({.payload = 1000, .seq = 1000 + 1000 * i, .id = static_cast<uint16_t>(7 + i)}));
  }
  batch.push_back(Build({.udp = true, .payload = 20}));
  std::vector<std::span<const uint8_t>> views(batch.begin(), batch.end());
  int errors = 0;
  p.manager->WriteBatch(views, [&](size_t, const base::Error&) { ++errors; });
  EXPECT_EQ(errors, 0);

  Packet super = p.Take();
  // Three packets of 1040 bytes become one write with a single 40-byte set of headers and 3000
  // bytes of payload.
  ASSERT_EQ(super.size(), kVirtioHeaderSize + 40 + 3000);
  auto h = ParseVirtioHeader(std::span<const uint8_t, kVirtioHeaderSize>(super.data(), kVirtioHeaderSize));
  EXPECT_EQ(h.gsoType, kGsoTcpV4);
  EXPECT_EQ(h.gsoSize, 1000);
  Packet udp = p.Take();
  EXPECT_EQ(Packet(udp.begin(), udp.begin() + kVirtioHeaderSize), Packet(kVirtioHeaderSize, 0));
  EXPECT_EQ(Packet(udp.begin() + kVirtioHeaderSize, udp.end()), batch[3]);
  EXPECT_TRUE(p.Take().empty());

  // A single Write goes behind a zero header.
  ASSERT_TRUE(p.manager->Write(batch[0]));
  Packet one = p.Take();
  EXPECT_EQ(Packet(one.begin() + kVirtioHeaderSize, one.end()), batch[0]);
}

TEST(TunOffloadedDevice, WritesAfterCloseReportEveryPacket) {
  VirtioPair p;
  p.manager->Close();
  // The second packet follows the first in sequence (1 + 1000 = 1001), yet the callback must run
  // once for each packet with its index in the batch, not once for the batch.
  std::vector<Packet> batch = {Build({.payload = 1000, .seq = 1}), Build({.payload = 1000, .seq = 1001})};
  std::vector<std::span<const uint8_t>> views(batch.begin(), batch.end());
  std::vector<size_t> failed;
  p.manager->WriteBatch(views, [&](size_t i, const base::Error& e) {
    failed.push_back(i);
    EXPECT_EQ(e.message(), "write tun: file already closed");
  });
  EXPECT_EQ(failed, (std::vector<size_t>{0, 1}));
}

}  // namespace
}  // namespace tun
