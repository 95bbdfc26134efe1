// The pause of a pump whose device or socket keeps failing: the schedule on
// its own, the wait that the stop signal ends, and a whole client whose
// "device" fails every read (a directory descriptor: read gives EISDIR, write
// EBADF, at once, every time).
#include "client/backoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "base/log.h"
#include "client/client.h"
#include "fake_server.h"
#include "support/eventually.h"

namespace client {
namespace {

using namespace std::chrono_literals;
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
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

}  // namespace
}  // namespace client
