// The power toggle and the statistics loop: the dashboard's bridge to the
// tunnel client.
//
// Power toggle, GUI thread, under `mu` for the whole handler:
//   up   -> Disconnect (waits for the teardown), idle state
//   down -> booting state, connectTask on a thread the window owns:
//           a new client from the key record, Connect, and the result handed
//           back through `handoff_` to onConnectResult, which stores the client
//           and shows "PROTECTED" or shows the error.
// While a connect is under way (`connecting_`) presses are ignored, so two
// attempts never work on the kill switch and the interface at once.
//
// Statistics loop, the `statsUpdater` thread, one tick per period:
//   read `connected` and `vpn` under `mu` (nothing else under it) -> GetStats
//   -> latency probe (at most 500 ms) -> applyStats queued to the GUI thread.
// It stops when the window goes (destructor) or the application quits.
//
// Client lifetimes: clients are shared_ptrs; a client's destructor stops and
// joins its own tasks, so the last reference is only ever dropped on the GUI
// thread, a connect task or the statistics thread, never on a client task.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLabel>
#include <atomic>
#include <thread>

#include "base/wait.h"
#include "client/client.h"
#include "gui/format.h"
#include "gui/handoff.h"
#include "gui/main_window.h"
#include "gui/widgets.h"

namespace gui {
namespace {

using namespace std::chrono_literals;

// Handed to every new client.
constexpr const char* kVPNNetwork = "10.9.0.0/24";
// The latency probe's target port and time limit.
constexpr int kProbePort = 51821;
constexpr auto kProbeLimit = 500ms;

std::shared_ptr<client::KivroVPNClient> DefaultNewClient(const std::string& serverAddr, int64_t serverPort,
                                                         const std::string& vpnNetwork, const std::string& clientIP) {
  return client::NewKivroVPNClient(serverAddr, serverPort, vpnNetwork, clientIP);
}

QString RateText(float bytesPerSecond) {
  return QString::fromStdString(formatBytes(static_cast<int64_t>(bytesPerSecond)) + "/s");
}

}  // namespace

void MainWindow::BuildToggleFunc() {
  toggleFunc = [this] {
    QString noKeys;
    {
      std::lock_guard lock(mu);
      if (connecting_) return;
      if (connected) {
        // Taking the tunnel down: synchronous, so the next press finds the
        // host as it was. Disconnect reports nothing; the idle state shows
        // whatever happened.
        if (vpn) vpn->Disconnect();
        connected = false;
        orbBtn->setChecked(false);
        statusLabel->SetText("SYSTEM IDLE");
        statusLabel->SetColor(TextMuted);
        powerIcon->SetColor(TextMuted);
        pingLabel->SetText("PING: --- ms");
        orbOuter->SetStrokeColor(OrbIdleRing);
        addLog("Shutdown complete.");
      } else if (!UsableKeyRecord(keys)) {
        // Without a usable key record there is nothing to connect to: report it as
        // a failed connect, outside the lock (the dialog may wait for the user).
        noKeys = "no VPN key record";
      } else {
        statusLabel->SetText("BOOTING...");
        statusLabel->SetColor(SuccessColor);
        powerIcon->SetColor(SuccessColor);
        orbOuter->SetStrokeColor(SuccessColor);
        addLog("Initializing KivroVPN Protocol...");
        connecting_ = true;

        // connectTask: copies of what it needs, the window reached only
        // through the handoff. A previous task has handed its result over
        // already (presses are ignored until then), so replacing it only
        // waits for that thread to end.
        connectTask = std::jthread([newClient = hooks_.newClient ? hooks_.newClient : NewClientFunc(DefaultNewClient),
                                    serverAddr = keys->Server.Address, serverPort = keys->Server.KivroVPNPort,
                                    clientIP = keys->KivroVPN.ClientIP, handoff = handoff_, this] {
          std::shared_ptr<client::KivroVPNClient> c = newClient(serverAddr, serverPort, kVPNNetwork, clientIP);
          base::Status connectStatus = c ? c->Connect() : base::Fail("no client");
          // When the window has gone the closure is dropped here, and with it
          // the client, on this thread.
          handoff->Post([this, connectStatus = std::move(connectStatus), c = std::move(c)]() mutable {
            onConnectResult(std::move(connectStatus), std::move(c));
          });
        });
      }
      orbOuter->update();
    }
    if (!noKeys.isEmpty()) ShowConnectError(noKeys);
  };
}

void MainWindow::onConnectResult(base::Status connectStatus, std::shared_ptr<client::KivroVPNClient> c) {
  const bool up = connectStatus.has_value();
  {
    std::lock_guard lock(mu);
    connecting_ = false;
    if (up) {
      vpn = std::move(c);
      connected = true;
    }
  }
  if (up) {
    orbBtn->setChecked(true);
    statusLabel->SetText("PROTECTED");
    addLog("Tunnel established at 10.9.0.x");
  } else {
    // The failed client is dropped at the end of this call, on the GUI thread.
    ShowConnectError(QString::fromStdString(connectStatus.error().message()));
  }
  statusLabel->update();
  powerIcon->update();
  orbOuter->update();
}

// The dashboard first, then the dialog, which may hold the user.
void MainWindow::ShowConnectError(const QString& message) {
  statusLabel->SetText("FAILED");
  statusLabel->SetColor(DangerColor);
  addLog("Error: " + message);
  hooks_.showError(this, message);
}

void MainWindow::applyStats(float diffRecv, float diffSent, int64_t pTime) {
  dlChart->AddPoint(diffRecv);
  ulChart->AddPoint(diffSent);
  dlSpeed->setText(RateText(diffRecv));
  ulSpeed->setText(RateText(diffSent));
  if (pTime > 0) pingLabel->SetText(QString("PING: %1 ms").arg(pTime));
}

void MainWindow::StartStatsUpdater() {
  const auto period = hooks_.statsPeriod;
  const std::string probeHost = keys ? keys->Server.Address : std::string();
  statsUpdater = std::jthread([this, period, probeHost](std::stop_token stop) {
    int64_t lastSent = 0, lastRecv = 0;
    // The client the baselines belong to; a new one starts them from 0.
    std::weak_ptr<client::KivroVPNClient> baseline;
    auto next = base::Clock::now() + period;
    for (;;) {
      if (!base::WaitUntil(next, stop)) return;
      // Like a ticker, a late tick drops the ones it missed.
      next += period;
      if (const auto now = base::Clock::now(); next <= now) next = now + period;

      std::shared_ptr<client::KivroVPNClient> c;
      {
        std::lock_guard lock(mu);
        if (connected) c = vpn;
      }
      if (!c) continue;
      if (baseline.owner_before(c) || c.owner_before(baseline)) {
        lastSent = lastRecv = 0;
        baseline = c;
      }
      const auto [sent, recv] = c->GetStats();
      c.reset();

      int64_t pTime = 0;
      if (auto probe = base::ProbeLatency(resolver_, probeHost, kProbePort, kProbeLimit)) {
        pTime = std::chrono::duration_cast<std::chrono::milliseconds>(*probe).count();
      }
      const float diffSent = static_cast<float>(sent - lastSent);
      const float diffRecv = static_cast<float>(recv - lastRecv);
      handoff_->Post([this, diffRecv, diffSent, pTime] { applyStats(diffRecv, diffSent, pTime); });
      lastSent = sent;
      lastRecv = recv;
    }
  });
  // The loop must not outlive the event loop that takes its results.
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { StopStatsUpdater(); });
  }
}

void MainWindow::StopStatsUpdater() {
  statsUpdater.request_stop();
  if (statsUpdater.joinable()) statsUpdater.join();
}

}  // namespace gui
