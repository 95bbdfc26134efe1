// The power toggle and the statistics loop: the dashboard's bridge to the
// tunnel client.
//
// Power toggle, GUI thread, under `mu` for the whole handler:
//   up   -> Disconnect (waits for the teardown), idle state
//   down -> booting state, connectTask on a detached thread of its own:
//           a new client from the key record, Connect, and the result handed
//           back through `handoff` to onConnectResult, which stores the client
//           and shows "PROTECTED" or shows the error.
// While a connect is under way (`connecting`) presses are ignored, so two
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
#include <condition_variable>
#include <thread>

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
// Name lookups left running past their limit; more are refused rather than
// piling up threads while the resolver hangs.
constexpr int kMaxAbandonedLookups = 4;

std::shared_ptr<client::KivroVPNClient> DefaultNewClient(const std::string& serverAddr, int64_t serverPort,
                                                         const std::string& vpnNetwork, const std::string& clientIP) {
  return client::NewKivroVPNClient(serverAddr, serverPort, vpnNetwork, clientIP);
}

QString RateText(float bytesPerSecond) {
  return QString::fromStdString(formatBytes(static_cast<int64_t>(bytesPerSecond)) + "/s");
}

// An IPv4 literal, or an IPv6 literal in brackets: no lookup needed.
bool IsAddressLiteral(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
  in6_addr v6;
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
}

// Resolves hostPort by the deadline. getaddrinfo cannot be interrupted, so a
// name goes to a detached helper that shares only this record with the
// caller; when the caller gives up, the helper finishes on its own and the
// record dies with the last of the two.
base::Result<base::UdpAddr> ResolveBy(const std::string& hostPort, bool literal, base::Clock::time_point deadline) {
  if (literal) return base::ResolveUdpAddr(hostPort);

  static std::atomic<int> running{0};  // helpers still inside getaddrinfo
  if (running.fetch_add(1) >= kMaxAbandonedLookups) {
    running.fetch_sub(1);
    return base::Fail("name resolution busy");
  }
  struct Lookup {
    std::mutex mu;  // guards done and result
    std::condition_variable cv;
    bool done = false;
    base::Result<base::UdpAddr> result = base::Fail("name resolution pending");
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, hostPort] {
    auto result = base::ResolveUdpAddr(hostPort);
    running.fetch_sub(1);
    std::lock_guard lock(lookup->mu);
    lookup->result = std::move(result);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return base::Fail(base::Wrap("lookup " + hostPort, base::Error(std::string(base::kTimeoutText))));
  }
  return std::move(lookup->result);
}

}  // namespace

base::Result<std::chrono::nanoseconds> ProbeLatency(const std::string& host, int port,
                                                    std::chrono::milliseconds limit) {
  if (host.empty()) return base::Fail("missing address");
  const auto start = base::Clock::now();
  const auto deadline = start + limit;
  auto addr = ResolveBy(host + ":" + std::to_string(port), IsAddressLiteral(host), deadline);
  if (!addr) return base::Fail(addr.error());

  int fd = socket(addr->v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno("socket", errno));
  sockaddr_storage sa{};
  const socklen_t len = addr->ToSockaddr(sa);
  // A UDP connect only picks the route and the local address: nothing leaves.
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  const int err = errno;
  const auto elapsed = base::Clock::now() - start;
  close(fd);
  if (rc != 0) return base::Fail(base::Error::FromErrno("dial udp " + addr->String(), err));
  if (elapsed > limit) return base::Fail(base::Error(std::string(base::kTimeoutText)));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

void MainWindow::buildToggleFunc() {
  toggleFunc = [this] {
    QString noKeys;
    {
      std::lock_guard lock(mu);
      if (connecting) return;
      if (connected) {
        // Taking the tunnel down: synchronous, so the next press finds the
        // host as it was. Disconnect reports nothing; the idle state shows
        // whatever happened.
        if (vpn) vpn->Disconnect();
        connected = false;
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
        connecting = true;

        // connectTask: copies of what it needs, the window reached only
        // through the handoff.
        std::thread([newClient = hooks.newClient ? hooks.newClient : NewClientFunc(DefaultNewClient),
                     serverAddr = keys->Server.Address, serverPort = keys->Server.KivroVPNPort,
                     clientIP = keys->KivroVPN.ClientIP, handoff = handoff, this] {
          std::shared_ptr<client::KivroVPNClient> c = newClient(serverAddr, serverPort, kVPNNetwork, clientIP);
          base::Status connectStatus = c ? c->Connect() : base::Fail("no client");
          // When the window has gone the closure is dropped here, and with it
          // the client, on this thread.
          handoff->Post([this, connectStatus = std::move(connectStatus), c = std::move(c)]() mutable {
            onConnectResult(std::move(connectStatus), std::move(c));
          });
        }).detach();
      }
      orbOuter->update();
    }
    if (!noKeys.isEmpty()) showConnectError(noKeys);
  };
}

void MainWindow::onConnectResult(base::Status connectStatus, std::shared_ptr<client::KivroVPNClient> c) {
  const bool up = connectStatus.has_value();
  {
    std::lock_guard lock(mu);
    connecting = false;
    if (up) {
      vpn = std::move(c);
      connected = true;
    }
  }
  if (up) {
    statusLabel->SetText("PROTECTED");
    addLog("Tunnel established at 10.9.0.x");
  } else {
    // The failed client is dropped at the end of this call, on the GUI thread.
    showConnectError(QString::fromStdString(connectStatus.error().message()));
  }
  statusLabel->update();
  powerIcon->update();
  orbOuter->update();
}

// The dashboard first, then the dialog, which may hold the user.
void MainWindow::showConnectError(const QString& message) {
  statusLabel->SetText("FAILED");
  statusLabel->SetColor(DangerColor);
  addLog("Error: " + message);
  hooks.showError(this, message);
}

void MainWindow::applyStats(float diffRecv, float diffSent, int64_t pTime) {
  dlChart->AddPoint(diffRecv);
  ulChart->AddPoint(diffSent);
  dlSpeed->setText(RateText(diffRecv));
  ulSpeed->setText(RateText(diffSent));
  if (pTime > 0) pingLabel->SetText(QString("PING: %1 ms").arg(pTime));
}

void MainWindow::startStatsUpdater() {
  const auto period = hooks.statsPeriod;
  const std::string probeHost = keys ? keys->Server.Address : std::string();
  statsUpdater = std::jthread([this, period, probeHost](std::stop_token stop) {
    int64_t lastSent = 0, lastRecv = 0;
    // The client the baselines belong to; a new one starts them from 0.
    std::weak_ptr<client::KivroVPNClient> baseline;
    std::mutex tickMu;
    std::condition_variable_any tick;
    auto next = base::Clock::now() + period;
    for (;;) {
      {
        std::unique_lock lock(tickMu);
        tick.wait_until(lock, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) return;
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
      if (auto probe = ProbeLatency(probeHost, kProbePort, kProbeLimit)) {
        pTime = std::chrono::duration_cast<std::chrono::milliseconds>(*probe).count();
      }
      const float diffSent = static_cast<float>(sent - lastSent);
      const float diffRecv = static_cast<float>(recv - lastRecv);
      handoff->Post([this, diffRecv, diffSent, pTime] { applyStats(diffRecv, diffSent, pTime); });
      lastSent = sent;
      lastRecv = recv;
    }
  });
  // The loop must not outlive the event loop that takes its results.
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { stopStatsUpdater(); });
  }
}

void MainWindow::stopStatsUpdater() {
  statsUpdater.request_stop();
  if (statsUpdater.joinable()) statsUpdater.join();
}

}  // namespace gui
