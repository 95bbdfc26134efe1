// The pause of a pump whose device or socket keeps failing: the schedule on
// its own, and whole clients whose device or socket fails every call. A
// directory descriptor stands in for the broken one (support/broken.h); for
// the socket it replaces the client's descriptor under the same number once
// connected.
#include "base/backoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "base/log.h"
#include "client/client.h"
#include "fake_server.h"
#include "support/broken.h"
#include "support/eventually.h"
#include "support/fake_host.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using base::Backoff;
using std::chrono::milliseconds;

TEST(Backoff, FirstFailureIsFreeThenPausesDoubleUpToTheMaximumAndSuccessStartsOver) {
  struct Case {
    milliseconds first, max;
    std::string events;              // F: failed, S: succeeded
    std::vector<milliseconds> want;  // the pause after each F
  };
  const Case cases[] = {
      {100ms, 1000ms, "FFFFFFFF", {0ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms}},
      {100ms, 1000ms, "FFFSFFSF", {0ms, 100ms, 200ms, 0ms, 100ms, 0ms}},
      {100ms, 1000ms, "FSFSFS", {0ms, 0ms, 0ms}},
      {300ms, 1000ms, "FFFFF", {0ms, 300ms, 600ms, 1000ms, 1000ms}},
      {2000ms, 1000ms, "FFF", {0ms, 1000ms, 1000ms}},
      {0ms, 1000ms, "FFF", {0ms, 0ms, 0ms}},
  };
  for (const auto& c : cases) {
    Backoff b(c.first, c.max);
    std::vector<milliseconds> got;
    for (char e : c.events) {
      if (e == 'F') {
        got.push_back(b.Failed());
      } else {
        b.Succeeded();
      }
    }
    EXPECT_EQ(got, c.want) << c.events << " first " << c.first.count() << " max " << c.max.count();
  }
}

TEST(Backoff, DefaultsAllowAFewFailuresInTheFirstSecondThenOneASecond) {
  Timing timing;
  Backoff b(timing.failurePause, timing.maxFailurePause);
  // Tries at 0 and then after each pause: count those within the first second.
  milliseconds at{0};
  int tries = 0;
  for (; at < 1000ms; ++tries) at += b.Failed();
  EXPECT_LE(tries, 5);
  EXPECT_EQ(b.Failed(), 1000ms);
}

constexpr uint32_t kSession = 99;
const std::string kReadError = "TUN read error: read tun: is a directory";

// Host steps whose TUN device is a directory descriptor.
HostSteps FailingDevice() {
  HostSteps s;
  s.enableKillSwitch = [](const std::string&, int) { return base::Status{}; };
  s.disableKillSwitch = [] { return base::Status{}; };
  s.newTun = [](const std::string& name, const std::string& ip) -> base::Result<std::unique_ptr<tun::Manager>> {
    int fd = testsupport::OpenDirectory();
    if (fd < 0) return base::Fail(base::Error::FromErrno("open", errno));
    return tun::Manager::Adopt(fd, name, ip,
                               [](const std::vector<std::string>&, base::Output) { return base::CommandResult{}; });
  };
  return s;
}

Timing WithPauses(milliseconds first, milliseconds max) {
  Timing t;
  t.handshakeWait = 500ms;
  t.sendRetryPause = 20ms;
  t.failurePause = first;
  t.maxFailurePause = max;
  return t;
}

using testsupport::Eventually;

TEST(PumpBackoff, AFailingDeviceIsRetriedAfterGrowingPausesStillLoggingEachFailure) {
  testing::FakeServer server(testing::AcceptHandshake(kSession));
  base::LogCapture capture;
  KivroVPNClient c("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", FailingDevice(), WithPauses(20ms, 80ms));
  // Taken before the pumps start, so it is no later than the first failure.
  const auto start = base::Clock::now();
  ASSERT_TRUE(c.Connect().has_value());
  // Six failures in a row lie at least 0 + 20 + 40 + 80 + 80 ms apart.
  ASSERT_TRUE(Eventually([&] { return capture.Count(kReadError) >= 6; }));
  EXPECT_GE(base::Clock::now() - start, 220ms);
  c.Disconnect();
}

TEST(PumpBackoff, DisconnectEndsAPauseAtOnceAndNothingSpinsMeanwhile) {
  testing::FakeServer server(testing::AcceptHandshake(kSession));
  base::LogCapture capture;
  auto c = std::make_unique<KivroVPNClient>("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", FailingDevice(),
                                            WithPauses(1h, 1h));
  ASSERT_TRUE(c->Connect().has_value());
  // The first failure is retried at once, the second starts an hour's pause.
  ASSERT_TRUE(Eventually([&] { return capture.Count(kReadError) >= 2; }));
  auto down = std::async(std::launch::async, [&] {
    c->Disconnect();
    c.reset();  // joins the pumps
  });
  ASSERT_EQ(down.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(capture.Count(kReadError), 2u);
}

// Lines of the capture that start with prefix.
size_t CountPrefix(const base::LogCapture& capture, std::string_view prefix) {
  size_t n = 0;
  for (const auto& line : capture.Lines()) n += line.starts_with(prefix);
  return n;
}

// A server that accepts the handshake and remembers the client's port.
struct PortServer {
  std::atomic<uint16_t> clientPort{0};
  testing::FakeServer server{[this](testing::FakeServer& s, const std::vector<uint8_t>& d, const base::UdpAddr& from) {
    clientPort = from.port;
    testing::AcceptHandshake(kSession)(s, d, from);
  }};
};

// Each path's failures, one at a time: a failure after the first comes only
// after the pause the one before it started, so six of them lie at least
// 0 + 20 + 40 + 80 + 80 ms apart. Without the pauses they would follow each
// other within a millisecond or two.
TEST(PumpBackoff, FailingTunWritesArePaced) {
  PortServer s;
  base::LogCapture capture;
  KivroVPNClient c("127.0.0.1", s.server.addr().port, "10.9.0.0/24", "10.9.0.2", FailingDevice(),
                   WithPauses(20ms, 80ms));
  ASSERT_TRUE(c.Connect().has_value());
  base::UdpAddr client = base::UdpAddr::V4(0x7F000001, s.clientPort);
  const auto start = base::Clock::now();
  for (size_t i = 1; i <= 6; ++i) {
    s.server.Send(s.server.DataPacket(kSession, static_cast<uint32_t>(i), std::vector<uint8_t>(60, 0x45)), client);
    ASSERT_TRUE(Eventually([&] { return CountPrefix(capture, "Failed to write to TUN: ") >= i; })) << i;
  }
  EXPECT_GE(base::Clock::now() - start, 220ms);
  c.Disconnect();
}

TEST(PumpBackoff, FailingUdpReadsAndSendsArePaced) {
  for (const bool sending : {false, true}) {
    PortServer s;
    testsupport::FakeHost host;
    base::LogCapture capture;
    Timing timing = WithPauses(20ms, 80ms);
    timing.receiveDeadline = 20ms;  // the receive pump soon looks at the broken socket
    KivroVPNClient c("127.0.0.1", s.server.addr().port, "10.9.0.0/24", "10.9.0.2", host.Steps(), timing);
    ASSERT_TRUE(c.Connect().has_value());
    ASSERT_TRUE(testsupport::BreakSocketOnPort(s.clientPort));
    const auto start = base::Clock::now();
    if (sending) {
      const std::vector<uint8_t> ip(60, 0x45);
      for (size_t i = 1; i <= 6; ++i) {
        ASSERT_EQ(write(host.Peer(), ip.data(), ip.size()), static_cast<ssize_t>(ip.size()));
        ASSERT_TRUE(Eventually([&] { return CountPrefix(capture, "Failed to send packet: write udp: ") >= i; })) << i;
      }
    } else {
      ASSERT_TRUE(Eventually([&] { return CountPrefix(capture, "UDP read error: read udp: ") >= 7; }));
    }
    // The read pump's first failure may come up to a receive deadline late.
    EXPECT_GE(base::Clock::now() - start, 220ms) << (sending ? "send" : "read");
    c.Disconnect();
  }
}

}  // namespace
}  // namespace client
