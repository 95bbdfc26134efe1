// The power toggle and the statistics loop: the dashboard's bridge to the
// tunnel, which the window reaches only through control::Tunnel.
//
// Power toggle, GUI thread: by the state last shown,
//   connected          -> ask for a disconnect
//   idle or failed     -> ask for a connect with the key record's three fields
//   anything else      -> ignored: a connect or disconnect is under way
// The tunnel answers at once whether it took the request (a refusal is shown
// as a failed connect); what comes of it arrives as state changes, handed to
// the GUI thread through `handoff_` and shown by ShowState, the one place
// the dashboard's look follows the tunnel. Activity lines arrive the same
// way and go into the log as they are.
//
// Statistics loop, the `statsUpdater` thread, one tick per period:
//   the tunnel's state (connected?) -> its counters -> latency probe (at
//   most 500 ms) -> applyStats queued to the GUI thread. A new connection
//   starts the rates from 0.
// It stops when the window goes (destructor) or the application quits.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLabel>
#include <atomic>
#include <thread>

#include "base/wait.h"
#include "gui/format.h"
#include "gui/handoff.h"
#include "gui/main_window.h"
#include "gui/widgets.h"

namespace gui {
namespace {

using namespace std::chrono_literals;

// The latency probe's target port and time limit.
constexpr int kProbePort = 51821;
constexpr auto kProbeLimit = 500ms;

QString RateText(float bytesPerSecond) {
  return QString::fromStdString(formatBytes(static_cast<int64_t>(bytesPerSecond)) + "/s");
}

}  // namespace

void MainWindow::BuildToggleFunc() {
  toggleFunc = [this] {
    service::TunnelState state;
    {
      std::lock_guard lock(mu);
      state = shown_.state;
    }
    if (state == service::TunnelState::kConnected) {
      tunnel_.disconnect([handoff = handoff_, this](base::Status st) {
        if (!st) handoff->Post([this, st = std::move(st)] { ShowRefusal(st); });
      });
    } else if (state == service::TunnelState::kIdle || state == service::TunnelState::kFailed) {
      if (!UsableKeyRecord(keys)) {
        // Without a usable key record there is nothing to connect to: report
        // it as a failed connect.
        ShowConnectError("no VPN key record", false);
        return;
      }
      {
        std::lock_guard lock(mu);
        asked_ = true;
      }
      const service::ConnectRequest request{.serverAddress = keys->Server.Address,
                                            .port = keys->Server.KivroVPNPort,
                                            .clientAddress = keys->KivroVPN.ClientIP};
      tunnel_.connect(request, [handoff = handoff_, this](base::Status st) {
        if (!st) handoff->Post([this, st = std::move(st)] { ShowRefusal(st); });
      });
      // Shown at once, so that a second press finds the connect under way.
      // Not read from the tunnel: one that is further already (a quick
      // failure) is shown by its own changes, queued in order behind this
      // press, and shown here its end would come before its start.
      ShowState({.state = service::TunnelState::kConnecting, .clientAddress = request.clientAddress});
      return;
    }
    // The button shows the tunnel, not the press.
    orbBtn_->setChecked(state == service::TunnelState::kConnected);
  };
}

void MainWindow::ShowState(const service::StateView& state) {
  bool asked;
  {
    std::lock_guard lock(mu);
    shown_ = state;
    asked = std::exchange(asked_, asked_ && state.state == service::TunnelState::kConnecting);
  }
  switch (state.state) {
    case service::TunnelState::kConnecting:
      statusLabel_->SetText("BOOTING...");
      statusLabel_->SetColor(SuccessColor);
      powerIcon_->SetColor(SuccessColor);
      orbOuter_->SetStrokeColor(SuccessColor);
      orbBtn_->setChecked(false);
      break;
    case service::TunnelState::kConnected:
      orbBtn_->setChecked(true);
      statusLabel_->SetText("PROTECTED");
      statusLabel_->SetColor(SuccessColor);
      powerIcon_->SetColor(SuccessColor);
      orbOuter_->SetStrokeColor(SuccessColor);
      break;
    case service::TunnelState::kDisconnecting:
      break;
    case service::TunnelState::kIdle:
      orbBtn_->setChecked(false);
      statusLabel_->SetText("SYSTEM IDLE");
      statusLabel_->SetColor(TextMuted);
      powerIcon_->SetColor(TextMuted);
      pingLabel_->SetText("PING: --- ms");
      orbOuter_->SetStrokeColor(OrbIdleRing);
      break;
    case service::TunnelState::kFailed:
      orbBtn_->setChecked(false);
      // The tunnel's own log line says it already; the dialog only for the
      // window that asked.
      if (asked) {
        ShowConnectError(QString::fromStdString(state.error), true);
      } else {
        statusLabel_->SetText("FAILED");
        statusLabel_->SetColor(DangerColor);
      }
      break;
  }
  statusLabel_->update();
  powerIcon_->update();
  orbOuter_->update();
}

// A refused control call changed nothing: the dashboard shows the tunnel
// as it still is (a refused disconnect leaves it PROTECTED), the log and
// the dialog say why.
void MainWindow::ShowRefusal(base::Status status) {
  service::StateView shown;
  {
    std::lock_guard lock(mu);
    asked_ = false;
    shown = reported_;
  }
  ShowState(shown);
  const QString message = QString::fromStdString(status.error().message());
  addLog("Error: " + message);
  hooks_.showError(this, message);
}

// The dashboard first, then the dialog, which may hold the user.
void MainWindow::ShowConnectError(const QString& message, bool logged) {
  statusLabel_->SetText("FAILED");
  statusLabel_->SetColor(DangerColor);
  if (!logged) addLog("Error: " + message);
  hooks_.showError(this, message);
}

void MainWindow::applyStats(float diffRecv, float diffSent, int64_t pTime) {
  dlChart_->AddPoint(diffRecv);
  ulChart_->AddPoint(diffSent);
  dlSpeed_->setText(RateText(diffRecv));
  ulSpeed_->setText(RateText(diffSent));
  if (pTime > 0) pingLabel_->SetText(QString("PING: %1 ms").arg(pTime));
}

void MainWindow::StartStatsUpdater() {
  const auto period = hooks_.statsPeriod;
  const std::string probeHost = keys ? keys->Server.Address : std::string();
  statsUpdater = std::jthread([this, period, probeHost, tunnel = tunnel_](std::stop_token stop) {
    int64_t lastSent = 0, lastRecv = 0;
    // The connection the baselines belong to; a new one starts them from 0.
    uint64_t baseline = 0;
    auto next = base::Clock::now() + period;
    for (;;) {
      if (!base::WaitUntil(next, stop)) return;
      // Like a ticker, a late tick drops the ones it missed.
      next += period;
      if (const auto now = base::Clock::now(); next <= now) next = now + period;

      if (tunnel.state().state != service::TunnelState::kConnected) continue;
      const control::Stats stats = tunnel.stats();
      if (stats.connection != baseline) {
        lastSent = lastRecv = 0;
        baseline = stats.connection;
      }
      const int64_t sent = stats.sent, recv = stats.received;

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
