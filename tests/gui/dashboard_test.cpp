// The power toggle and the statistics loop on the offscreen platform, with
// real tunnel clients whose host steps are stand-ins: a scripted server on
// 127.0.0.1 answers the handshake, a socketpair is each client's TUN device,
// and the kill switch and the dialog are recorded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest/QTest>
#include <algorithm>
#include <condition_variable>
#include <numeric>

#include "base/log.h"
#include "client/client.h"
#include "client/fake_server.h"
#include "control/tunnel.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "support/fake_host.h"
#include "support/gui_support.h"
#include "support/ip_packet.h"

namespace {

using namespace std::chrono_literals;
using client::testing::FakeServer;

constexpr uint32_t kSession = 77;

struct FactoryCall {
  std::string serverAddr;
  int64_t serverPort;
  std::string vpnNetwork, clientIP;
  bool operator==(const FactoryCall&) const = default;
};

// The window log's messages after the first one.
std::vector<QString> NewLines(const QPlainTextEdit* log) {
  auto all = testsupport::LogMessages(log);
  return {all.begin() + 1, all.end()};
}

float Sum(const gui::ChartPoints& p) { return std::accumulate(p.begin(), p.end(), 0.0f); }
float Min(const gui::ChartPoints& p) { return *std::min_element(p.begin(), p.end()); }

class DashboardTest : public ::testing::Test {
 protected:
  DashboardTest() {
    server.SetHandler([this, accept = client::testing::AcceptHandshake(kSession)](
                          FakeServer& s, const std::vector<uint8_t>& datagram, const base::UdpAddr& from) {
      {
        std::lock_guard lock(mu);
        clientAddr = from;
      }
      accept(s, datagram, from);
    });
  }
  ~DashboardTest() override { delete w.data(); }

  account::VPNKeysResponse Keys() { return testsupport::KeyRecord("127.0.0.1", server.addr().port); }

  void Open(std::optional<account::VPNKeysResponse> keys, std::chrono::milliseconds statsPeriod = 1000ms) {
    gui::MainWindowHooks hooks = testsupport::InertHooks();
    hooks.showError = dialogs.Hook();
    hooks.newTunnel = testsupport::OwnTunnel(testsupport::InertHost(),
                                             [this](const std::string& serverAddr, int64_t serverPort,
                                                    const std::string& vpnNetwork, const std::string& clientIP) {
                                               {
                                                 std::lock_guard lock(mu);
                                                 factoryCalls.push_back({serverAddr, serverPort, vpnNetwork, clientIP});
                                               }
                                               client::Timing timing;
                                               timing.handshakeWait = 500ms;
                                               timing.sendRetryPause = 20ms;
                                               auto made = std::make_shared<client::KivroVPNClient>(
                                                   serverAddr, serverPort, vpnNetwork, clientIP, host.Steps(), timing);
                                               std::lock_guard lock(mu);
                                               lastMade = made;
                                               return made;
                                             });
    hooks.statsPeriod = statsPeriod;
    w = gui::OpenMainWindow(std::move(keys), std::move(hooks));
    QTest::qWait(0);
  }

  void Press() { w->orbBtn()->click(); }
  bool WaitForStatus(const QString& text) {
    return testsupport::WaitFor([&] { return w->statusLabel()->Text() == text; });
  }
  size_t FactoryCalls() {
    std::lock_guard lock(mu);
    return factoryCalls.size();
  }
  bool IsConnected() { return w->IsConnected(); }
  // The log's lines after the first, once there are `n` of them.
  std::vector<QString> Lines(size_t n) {
    EXPECT_TRUE(testsupport::WaitFor([&] { return NewLines(w->logBuffer()).size() >= n; }))
        << NewLines(w->logBuffer()).size();
    return NewLines(w->logBuffer());
  }
  // A data packet of `bytes` from the server to the newest client: download
  // traffic (header, nonce and tag take 44 of them).
  void SendDown(size_t bytes) {
    base::UdpAddr to;
    {
      std::lock_guard lock(mu);
      to = clientAddr;
    }
    const auto ip = testsupport::ip::FilledIPv4(bytes - 44, 0x45);
    server.Send(server.DataPacket(kSession, ++downSequence, ip), to);
  }
  // Packets into the newest client's TUN device: upload traffic.
  void SendUp(size_t bytes) {
    const auto packet = testsupport::ip::FilledIPv4(bytes, 0x45);
    ASSERT_EQ(write(host.Peer(), packet.data(), packet.size()), static_cast<ssize_t>(bytes));
  }

  QColor Success() const { return gui::ToQColor(gui::SuccessColor); }
  QColor Muted() const { return gui::ToQColor(gui::TextMuted); }
  QColor IdleRing() const { return QColor(30, 30, 50, 255); }

  base::LogCapture quiet;  // keeps the clients' lines out of the test output
  FakeServer server;
  testsupport::FakeHost host;
  std::mutex mu;  // guards factoryCalls, clientAddr and lastMade
  std::vector<FactoryCall> factoryCalls;
  base::UdpAddr clientAddr;
  std::weak_ptr<client::KivroVPNClient> lastMade;
  uint32_t downSequence = 0;
  testsupport::DialogRecorder dialogs;
  QPointer<gui::MainWindow> w;
};

TEST_F(DashboardTest, ToggleBootsProtectsAndShutsDown) {
  Open(Keys());
  w->applyStats(0, 0, 9);  // a latency figure the connect path must leave alone
  ASSERT_EQ(w->pingLabel()->Text(), "PING: 9 ms");

  host.Hold();
  Press();
  EXPECT_EQ(w->statusLabel()->Text(), "BOOTING...");
  EXPECT_EQ(w->statusLabel()->Color(), Success());
  EXPECT_EQ(w->powerIcon()->Color(), Success());
  EXPECT_EQ(w->orbOuter()->StrokeColor(), Success());
  EXPECT_EQ(w->pingLabel()->Text(), "PING: 9 ms");
  EXPECT_EQ(Lines(1), std::vector<QString>{"Initializing KivroVPN Protocol..."});

  // Presses while the connect is under way change nothing and start nothing.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !host.Calls().empty(); }));
  Press();
  Press();
  EXPECT_TRUE(testsupport::RunPostedEvents());
  EXPECT_EQ(NewLines(w->logBuffer()), std::vector<QString>{"Initializing KivroVPN Protocol..."});
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(w->statusLabel()->Text(), "BOOTING...");
  host.Release();

  ASSERT_TRUE(WaitForStatus("PROTECTED"));
  EXPECT_EQ(w->statusLabel()->Color(), Success());
  EXPECT_EQ(w->powerIcon()->Color(), Success());
  EXPECT_EQ(w->orbOuter()->StrokeColor(), Success());
  EXPECT_EQ(w->pingLabel()->Text(), "PING: 9 ms");
  EXPECT_EQ(NewLines(w->logBuffer()),
            (std::vector<QString>{"Initializing KivroVPN Protocol...", "Tunnel established at 10.9.0.x"}));
  EXPECT_EQ(factoryCalls, (std::vector<FactoryCall>{{"127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2"}}));
  EXPECT_TRUE(IsConnected());
  EXPECT_TRUE(w->orbBtn()->isChecked()) << "the power toggle is on while the tunnel is up";
  EXPECT_TRUE(dialogs.shown.empty());

  // Down; the charts and rates stay as they were.
  w->applyStats(2048, 512, 0);
  const auto dlBefore = w->dlChart()->Points();
  const auto ulBefore = w->ulChart()->Points();
  Press();
  ASSERT_TRUE(WaitForStatus("SYSTEM IDLE"));
  EXPECT_EQ(host.Calls().back(), "disable");
  EXPECT_EQ(w->statusLabel()->Text(), "SYSTEM IDLE");
  EXPECT_EQ(w->statusLabel()->Color(), Muted());
  EXPECT_EQ(w->powerIcon()->Color(), Muted());
  EXPECT_EQ(w->orbOuter()->StrokeColor(), IdleRing());
  EXPECT_EQ(w->pingLabel()->Text(), "PING: --- ms");
  EXPECT_EQ(NewLines(w->logBuffer()).back(), "Shutdown complete.");
  EXPECT_EQ(NewLines(w->logBuffer()).size(), 3u);
  EXPECT_FALSE(IsConnected());
  EXPECT_FALSE(w->orbBtn()->isChecked());
  EXPECT_EQ(w->dlChart()->Points(), dlBefore);
  EXPECT_EQ(w->ulChart()->Points(), ulBefore);
  EXPECT_EQ(w->dlSpeed()->text(), "2.0 KB/s");
  EXPECT_EQ(w->ulSpeed()->text(), "512 B/s");

  // Up again: a new client.
  Press();
  ASSERT_TRUE(WaitForStatus("PROTECTED"));
  EXPECT_EQ(FactoryCalls(), 2u);
}

TEST_F(DashboardTest, FailedConnectShowsTheErrorAndTheNextPressTriesAgain) {
  Open(Keys());
  w->applyStats(0, 0, 4);
  host.FailTunOpen(base::Error("no such device"));
  Press();
  ASSERT_TRUE(WaitForStatus("FAILED"));
  const QString message = "failed to create TUN interface: no such device";
  EXPECT_EQ(w->statusLabel()->Color(), gui::ToQColor(gui::DangerColor));
  EXPECT_EQ(w->powerIcon()->Color(), Success());
  EXPECT_EQ(w->orbOuter()->StrokeColor(), Success());
  EXPECT_EQ(w->pingLabel()->Text(), "PING: 4 ms");
  EXPECT_EQ(NewLines(w->logBuffer()), (std::vector<QString>{"Initializing KivroVPN Protocol...", "Error: " + message}));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].first, w.data());
  EXPECT_EQ(dialogs.shown[0].second, message);
  EXPECT_FALSE(IsConnected());
  EXPECT_TRUE(testsupport::WaitFor([&] {  // the failed client was dropped
    std::lock_guard lock(mu);
    return lastMade.expired();
  }));

  host.FailTunOpen(std::nullopt);
  Press();
  EXPECT_EQ(w->statusLabel()->Text(), "BOOTING...");
  EXPECT_EQ(w->statusLabel()->Color(), Success());
  ASSERT_TRUE(WaitForStatus("PROTECTED"));
  EXPECT_EQ(FactoryCalls(), 2u);
  EXPECT_TRUE(IsConnected());
  EXPECT_EQ(dialogs.shown.size(), 1u);
}

TEST_F(DashboardTest, PressWithoutUsableKeyRecordReportsItAndConnectsNothing) {
  for (const auto& [name, keys] : testsupport::UnusableKeyRecords()) {
    SCOPED_TRACE(name);
    delete w.data();
    dialogs.shown.clear();
    Open(keys);
    for (int i = 0; i < 2; ++i) {
      Press();
      EXPECT_EQ(w->statusLabel()->Text(), "FAILED");
      EXPECT_EQ(w->statusLabel()->Color(), gui::ToQColor(gui::DangerColor));
      EXPECT_EQ(w->powerIcon()->Color(), Muted());
      EXPECT_EQ(w->orbOuter()->StrokeColor(), IdleRing());
    }
    EXPECT_EQ(NewLines(w->logBuffer()), (std::vector<QString>{"Error: no VPN key record", "Error: no VPN key record"}));
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1], std::make_pair(static_cast<QWidget*>(w.data()), QString("no VPN key record")));
  }
  // Closing the window joins every task it started, so a connect begun by
  // any of the presses has made its client by now.
  EXPECT_FALSE(IsConnected());
  delete w.data();
  EXPECT_EQ(FactoryCalls(), 0u);
  EXPECT_TRUE(host.Calls().empty());  // no kill switch, no device
}

TEST_F(DashboardTest, ApplyStats) {
  Open(Keys());
  // Differences as the loop computes them: 64-bit counts, handed over as floats.
  struct Case {
    int64_t recv, sent;
    int64_t pTime;
    const char* dl;
    const char* ul;
    const char* ping;
  } cases[] = {
      {1536, 0, 0, "1.5 KB/s", "0 B/s", "PING: --- ms"},  // no figure: the label keeps its text
      {0, 0, 3, "0 B/s", "0 B/s", "PING: 3 ms"},
      {0, 1023, 0, "0 B/s", "1023 B/s", "PING: 3 ms"},
      {16777217, 1, 250, "16.0 MB/s", "1 B/s", "PING: 250 ms"},  // float precision on the way in
  };
  for (const auto& c : cases) {
    w->applyStats(static_cast<float>(c.recv), static_cast<float>(c.sent), c.pTime);
    EXPECT_EQ(w->dlSpeed()->text(), c.dl);
    EXPECT_EQ(w->ulSpeed()->text(), c.ul);
    EXPECT_EQ(w->pingLabel()->Text(), c.ping);
    EXPECT_EQ(w->dlChart()->Points().back(), static_cast<float>(c.recv));
    EXPECT_EQ(w->ulChart()->Points().back(), static_cast<float>(c.sent));
  }
  EXPECT_EQ(w->dlChart()->Points().back(), 16777216.0f);
  EXPECT_EQ(w->dlChart()->Points()[gui::kChartHistory - 4], 1536.0f);
}

TEST_F(DashboardTest, StatsLoopIsQuietWhileTheTunnelIsDown) {
  Open(Keys(), 100ms);
  Press();
  ASSERT_TRUE(WaitForStatus("PROTECTED"));
  SendDown(100);
  ASSERT_TRUE(testsupport::WaitFor([&] {  // the loop is feeding the charts
    const auto p = w->dlChart()->Points();
    return std::find(p.begin(), p.end(), 100.0f) != p.end();
  }));

  // Down, a reading of our own, and a connect held in its first step: the
  // window is not connected until the host lets it go.
  Press();
  ASSERT_TRUE(WaitForStatus("SYSTEM IDLE"));
  w->applyStats(5, 6, 0);
  const auto dl = w->dlChart()->Points();
  const auto ul = w->ulChart()->Points();
  host.Hold();
  Press();
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return host.Calls().size() > 0 && host.Calls().back().starts_with("enable"); }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return FactoryCalls() == 2; }));
  EXPECT_EQ(w->dlChart()->Points(), dl);
  EXPECT_EQ(w->dlSpeed()->text(), "5 B/s");
  EXPECT_EQ(w->ulSpeed()->text(), "6 B/s");
  EXPECT_EQ(w->pingLabel()->Text(), "PING: --- ms");
  host.Release();

  // The first reading after that is the new connection's, straight after
  // ours: nothing was sampled while the tunnel was down.
  ASSERT_TRUE(WaitForStatus("PROTECTED"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return w->dlChart()->Points() != dl; }));
  const auto after = w->dlChart()->Points();
  EXPECT_TRUE(std::equal(dl.begin() + 1, dl.end(), after.begin())) << "one reading appended";
  EXPECT_TRUE(std::equal(ul.begin() + 1, ul.end(), w->ulChart()->Points().begin()));
}

TEST_F(DashboardTest, StatsLoopFeedsTheChartsAndRestartsItsBaselinesWithANewClient) {
  Open(Keys(), 100ms);  // 60 samples span six seconds
  Press();
  ASSERT_TRUE(WaitForStatus("PROTECTED"));

  // Every byte counted since the client was made shows up, spread over the
  // readings: received datagrams as they are, sent packets sealed (+44).
  for (int i = 0; i < 4; ++i) SendDown(500);
  for (int i = 0; i < 3; ++i) SendUp(1000);
  EXPECT_TRUE(testsupport::WaitFor([&] { return Sum(w->dlChart()->Points()) == 2000.0f; }))
      << Sum(w->dlChart()->Points());
  EXPECT_TRUE(testsupport::WaitFor([&] { return Sum(w->ulChart()->Points()) == 3132.0f; }))
      << Sum(w->ulChart()->Points());

  // Down and up again: the new client counts from zero, and so do the
  // baselines, so no reading comes out negative.
  Press();
  ASSERT_TRUE(WaitForStatus("SYSTEM IDLE"));
  Press();
  ASSERT_TRUE(WaitForStatus("PROTECTED"));
  SendDown(100);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    const auto p = w->dlChart()->Points();
    return std::find(p.begin(), p.end(), 100.0f) != p.end();
  }));
  EXPECT_GE(Min(w->dlChart()->Points()), 0.0f);
  EXPECT_GE(Min(w->ulChart()->Points()), 0.0f);
  EXPECT_FALSE(w->dlSpeed()->text().startsWith('-'));
  EXPECT_FALSE(w->ulSpeed()->text().startsWith('-'));
}

TEST_F(DashboardTest, ClosingTheWindowStopsTheLoopAndDropsItsReadings) {
  Open(Keys(), 10ms);
  Press();
  ASSERT_TRUE(WaitForStatus("PROTECTED"));
  SendDown(100);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    const auto p = w->dlChart()->Points();
    return std::find(p.begin(), p.end(), 100.0f) != p.end();
  }));
  // Readings may be queued for the window as it goes: deleting it joins the
  // loop, which keeps no reference to the client, and the tunnel of the
  // window's own with it; the queued readings are dropped instead of
  // reaching the deleted widgets.
  std::weak_ptr<client::KivroVPNClient> current;
  {
    std::lock_guard lock(mu);
    current = lastMade;
  }
  ASSERT_FALSE(current.expired());
  delete w.data();
  EXPECT_TRUE(current.expired());
  EXPECT_TRUE(testsupport::RunPostedEvents());
}

}  // namespace

namespace {

// A user's window with no service to ask: it says so, and a press asks
// nobody for anything.
TEST_F(DashboardTest, WithoutAServiceTheWindowSaysSoAndConnectsNothing) {
  const std::string why = "the KivroVPN service is not running; start it with: sudo systemctl start kivrovpn";
  gui::MainWindowHooks hooks = testsupport::InertHooks();
  hooks.showError = dialogs.Hook();
  hooks.tunnel = control::UnavailableTunnel(why);
  w = gui::OpenMainWindow(Keys(), std::move(hooks));
  EXPECT_EQ(w->statusLabel()->Text(), "FAILED");
  EXPECT_EQ(testsupport::LogMessages(w->logBuffer()),
            (std::vector<QString>{"Error: " + QString::fromStdString(why), "Tarsel v4 Online. System Ready."}));
  Press();
  ASSERT_TRUE(testsupport::WaitFor([&] { return dialogs.shown.size() == 1; }));
  EXPECT_EQ(dialogs.shown[0].second, QString::fromStdString(why));
  EXPECT_FALSE(w->orbBtn()->isChecked());
  EXPECT_EQ(FactoryCalls(), 0u);
  EXPECT_TRUE(host.Calls().empty());
}

}  // namespace
