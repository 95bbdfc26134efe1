// Batches on loopback, with the kernel's segmentation offload on and off:
// the receiver sees the same datagrams either way.
#include "base/udp_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/offload.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Two sockets on 127.0.0.1. Port 0 lets the kernel choose free ports, so the address to send to
// has to be read back from b.
struct Loopback {
  std::unique_ptr<UdpSocket> a, b;
  UdpAddr bAddr;
  Loopback() {
    auto sa = UdpSocket::Open(UdpAddr::V4(0x7f000001, 0));
    auto sb = UdpSocket::Open(UdpAddr::V4(0x7f000001, 0));
    EXPECT_TRUE(sa && sb);
    a = std::move(*sa);
    b = std::move(*sb);
    bAddr = *b->LocalAddr();
  }
};

// Each byte is the tag plus its position, wrapping at 256, so datagrams of equal size but
// different tags differ and a swap or a wrong cut shows up.
std::vector<uint8_t> Datagram(size_t n, uint8_t tag) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(tag + i);
  return d;
}

// The parameter says whether kernel offloads are on. The switch outlives the test, so TearDown
// turns it back on for whatever runs next.
class UdpBatch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { SetKernelOffloads(GetParam()); }
  void TearDown() override { SetKernelOffloads(true); }
};

TEST_P(UdpBatch, RunsOfEqualSizeArriveAsTheSameDatagrams) {
  Loopback l;
  // Runs: 5 × 1464 + a shorter one, then other sizes, an empty one, then a
  // run long enough to be cut at the segment limit.
  std::vector<size_t> sizes = {1464, 1464, 1464, 1464, 1464, 700, 100, 1464, 0, 200, 200};
  // Makes 81 datagrams in all, 70 of them in this run.
  for (int i = 0; i < 70; ++i) sizes.push_back(900);
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < sizes.size(); ++i) sent.push_back(Datagram(sizes[i], static_cast<uint8_t>(i)));

  UdpReceiveBatch receiver(*l.b, 8);
  UdpSendBatch sender(*l.a);
  for (const auto& d : sent) sender.Add(d, l.bAddr);
  auto result = sender.Send([](size_t i, const Error& e) { ADD_FAILURE() << i << ": " << e.message(); });
  EXPECT_FALSE(result.closed);
  int64_t total = 0;
  // The sum is 72984 bytes: 9984 from the mixed sizes and 63000 from the long run. The empty
  // datagram adds nothing here but still has to arrive.
  for (auto n : sizes) total += static_cast<int64_t>(n);
  EXPECT_EQ(result.bytes, total);

  std::vector<std::vector<uint8_t>> got;
  size_t most = 0;  // datagrams in one Receive of at most 8 messages
  // Counts datagrams and not bytes, so the empty one is waited for too. The deadline makes a lost
  // datagram fail the test instead of blocking it.
  while (got.size() < sent.size()) {
    auto n = receiver.Receive(Clock::now() + 2s);
    ASSERT_TRUE(n) << n.error().message() << " after " << got.size();
    most = std::max(most, *n);
    for (const auto& d : receiver.datagrams()) {
      EXPECT_EQ(d.from, *l.a->LocalAddr());
      EXPECT_FALSE(d.truncated);
      // Copied out, because the batch is received into again on the next round.
      got.emplace_back(d.data.begin(), d.data.end());
    }
  }
  EXPECT_EQ(got, sent);
  // The receive batch reports merging just when the offloads are on.
  EXPECT_EQ(receiver.Merging(), GetParam());
  // Runs left as one message and came in as one: more datagrams than messages.
  EXPECT_EQ(most > 8, GetParam()) << most;
}

// Here b has no receive batch on it, so even a run sent as one message must come out as four
// separate datagrams.
TEST_P(UdpBatch, APlainReceiverSeesEachDatagramAlone) {
  Loopback l;
  UdpSendBatch sender(*l.a);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(Datagram(1000, static_cast<uint8_t>(i)));
  for (const auto& d : sent) sender.Add(d, l.bAddr);
  EXPECT_EQ(sender.Send([](size_t, const Error& e) { ADD_FAILURE() << e.message(); }).bytes, 4000);
  // Large enough for all 4000 bytes at once, so a merged run would show as a wrong size and not be
  // cut to fit.
  std::vector<uint8_t> buf(65536);
  for (const auto& d : sent) {
    auto n = l.b->ReceiveFrom(buf, *l.a->LocalAddr(), Clock::now() + 2s);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), d);
  }
}

TEST_P(UdpBatch, AClosedSocketReportsOnceAndStops) {
  Loopback l;
  UdpSendBatch sender(*l.a);
  auto d = Datagram(500, 1);
  for (int i = 0; i < 3; ++i) sender.Add(d, l.bAddr);
  // Closed after the datagrams were added, so the failure comes up in Send.
  l.a->Close();
  std::vector<std::string> errors;
  auto result = sender.Send([&](size_t, const Error& e) { errors.push_back(e.message()); });
  EXPECT_TRUE(result.closed);
  EXPECT_EQ(result.bytes, 0);
  // Three datagrams were waiting but the callback ran once: a closed socket ends the whole send.
  EXPECT_EQ(errors, std::vector<std::string>{"file already closed"});
}

TEST_P(UdpBatch, AnUnsendableDatagramDoesNotStopTheOthers) {
  Loopback l;
  UdpSendBatch sender(*l.a);
  auto small = Datagram(100, 1);
  std::vector<uint8_t> huge(70000);  // more than one UDP datagram can carry
  sender.Add(small, l.bAddr);
  sender.Add(huge, l.bAddr);
  sender.Add(small, l.bAddr);
  std::vector<size_t> failed;
  // The callback gets the datagram's position in the order of Add, so the huge one is 1. The two
  // small ones still go out and make up the 200 bytes.
  auto result = sender.Send([&](size_t i, const Error&) { failed.push_back(i); });
  EXPECT_EQ(failed, std::vector<size_t>{1});
  EXPECT_EQ(result.bytes, 200);
}

// Names the two runs of each test "on" and "off".
INSTANTIATE_TEST_SUITE_P(Offloads, UdpBatch, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "on" : "off"; });

}  // namespace
}  // namespace base
