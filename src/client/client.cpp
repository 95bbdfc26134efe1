// KivroVPNClient: connect, the first handshake, disconnect and the traffic
// counters. The packet pumps and the keepalive loop live in pumps.cpp.
#include "client/client.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/undo.h"
#include "base/wait.h"
#include "firewall/dns_redirect_linux.h"
#include "firewall/killswitch_linux.h"
#include "tun/routes_linux.h"

namespace client {

namespace {
constexpr const char* kDNSServer = "1.1.1.1";
constexpr size_t kHandshakeBufferSize = 2048;
constexpr const char* kStoppedText = "stopped";
}  // namespace

HostSteps DefaultHostSteps() {
  HostSteps steps;
  steps.enableKillSwitch = [](const std::string& ip, int port) {
    return firewall::EnableKillSwitch(tun::kInterfaceName, ip, port);
  };
  steps.disableKillSwitch = [] { return firewall::DisableKillSwitch(); };
  steps.newTun = [](const std::string& name, const std::string& ip) { return tun::NewManager(name, ip); };
  steps.routeAll = [](const std::string& name) { return tun::RouteAll(name, base::HostRunner()); };
  steps.unrouteAll = [] { return tun::UnrouteAll(base::HostRunner()); };
  steps.socketMark = tun::kTunnelMark;
  steps.redirectDNS = [](const std::string& dns) {
    return firewall::RedirectDNS(dns, tun::kRouteTable, base::HostRunner());
  };
  steps.unredirectDNS = [] { return firewall::UnredirectDNS(base::HostRunner()); };
  return steps;
}

void CleanUpAfterAnEndedRun(const HostSteps& steps) {
  if (tun::InterfaceExists(tun::kInterfaceName)) return;
  if (steps.unrouteAll) {
    if (auto gone = steps.unrouteAll(); !gone) {
      base::Logf("⚠️ Failed to remove old routes: {}", gone.error().message());
    }
  }
  if (steps.unredirectDNS) {
    if (auto back = steps.unredirectDNS(); !back) {
      base::Logf("⚠️ Failed to remove the old DNS redirection: {}", back.error().message());
    }
  }
}

KivroVPNClient::KivroVPNClient(std::string serverAddr, int64_t serverPort, std::string /*vpnNetwork*/,
                               std::string clientIP, HostSteps steps, Timing timing, Hooks hooks)
    : serverAddr(std::move(serverAddr)),
      serverPort(serverPort),
      clientIP(std::move(clientIP)),
      steps_(std::move(steps)),
      timing_(timing),
      hooks_(std::move(hooks)) {}

KivroVPNClient::~KivroVPNClient() {
  // The tasks use the socket, the device and the key store: stop them and
  // wake them before those go away. Nothing else of the host is touched.
  stopChan.request_stop();
  if (conn) conn->Close();
  if (tun) tun->Close();
  for (auto* task : {&udpTask_, &tunTask_, &keepaliveTask_}) {
    if (task->joinable()) task->join();
  }
}

std::shared_ptr<KivroVPNClient> NewKivroVPNClient(std::string serverAddr, int64_t serverPort, std::string vpnNetwork,
                                                  std::string clientIP) {
  return std::make_shared<KivroVPNClient>(std::move(serverAddr), serverPort, std::move(vpnNetwork),
                                          std::move(clientIP));
}

void KivroVPNClient::Install(uint32_t id, std::span<const uint8_t, crypto::KeySize> key) {
  const std::shared_ptr<Session> old = session_.Get();
  // Cannot fail: the key has the right size, and the key just stored is found.
  (void)crypto->SetSessionKey(id, key);
  auto cipher = crypto->GetOrCreateKey(id);
  session_.Replace(std::make_shared<Session>(id, cipher ? *cipher : nullptr));
  if (old && old->id != id) crypto->RemoveSessionKey(old->id);
}

// The first handshake runs before any task exists, so it has the socket to
// itself and reads it directly; the core decides what each answer, timeout
// and failed send means.
base::Status KivroVPNClient::performHandshake() {
  CorePorts ports;
  ports.send = [this](std::span<const uint8_t> datagram) { return conn->SendTo(datagram, serverUDP); };
  ports.install = [this](uint32_t id, std::span<const uint8_t, crypto::KeySize> key) { Install(id, key); };
  core_ = std::make_unique<SessionCore>(timing_, serverUDP.String(), std::move(ports));

  const std::stop_token stop = stopChan.get_token();
  std::vector<uint8_t> buf(kHandshakeBufferSize);
  std::lock_guard lock(coreMu_);
  core_->BeginHandshake(base::Clock::now());
  while (!core_->outcome()) {
    const auto next = core_->NextTick(base::Clock::now());
    if (!core_->AwaitingAnswer()) {
      if (!base::WaitUntil(next, stop)) return base::Fail(kStoppedText);
      core_->Tick(base::Clock::now());
      continue;
    }
    auto n = conn->ReceiveFrom(buf, serverUDP, next);
    if (n) {
      core_->Receive(std::span(buf).first(*n), base::Clock::now());
    } else if (stop.stop_requested()) {
      return base::Fail(kStoppedText);
    } else if (n.error().Is(base::ErrorKind::Timeout)) {
      core_->Tick(base::Clock::now());  // the attempt's wait may have run out
    } else {
      core_->ReceiveFailed(n.error(), base::Clock::now());
    }
  }
  return *core_->outcome();
}

base::Status KivroVPNClient::Connect() {
  base::Log("🔌 Connecting to KivroVPN server...");

  auto resolved = base::ResolveUdpAddr(fmt::format("{}:{}", serverAddr, serverPort));
  if (!resolved) return base::Fail(base::Wrap("failed to resolve server address", resolved.error()));
  serverUDP = *resolved;

  // From here each host step that succeeds arms its undo, and a return
  // before the end takes them back newest first: the socket closed, then
  // the kill switch lifted. A device opened on the way is held outside the
  // undo steps, so it is released last, once they have run.
  std::unique_ptr<tun::Manager> device;
  base::Undo undo;

  if (auto ks = steps_.enableKillSwitch(serverUDP.IpString(), serverUDP.port); !ks) {
    base::Logf("⚠️ Failed to enable Killswitch: {}", ks.error().message());
  } else {
    base::Log("🛡️ Brenmar Killswitch ENABLED");
  }
  // Lifted even after a failed enable: whatever part of the lock stands is ours.
  undo.Arm([this] { (void)steps_.disableKillSwitch(); });

  auto socket = base::UdpSocket::Open();
  if (!socket) return base::Fail(base::Wrap("failed to create UDP socket", socket.error()));
  conn = std::move(*socket);
  undo.Arm([this] { conn->Close(); });
  if (steps_.socketMark != 0) {
    if (auto marked = conn->SetMark(steps_.socketMark); !marked) {
      return base::Fail(base::Wrap("failed to mark the tunnel's socket", marked.error()));
    }
  }
  // Bursts from the server must not overflow the default 212 KB queue.
  conn->SetBufferSizes(4 << 20);
  auto local = conn->LocalAddr();
  base::Logf("📡 UDP local addr: {}", local ? local->String() : std::string("0.0.0.0:0"));

  crypto = crypto::NewManager();

  if (auto hs = performHandshake(); !hs) return base::Fail(base::Wrap("handshake failed", hs.error()));

  auto opened = steps_.newTun(tun::kInterfaceName, clientIP);
  if (!opened) return base::Fail(base::Wrap("failed to create TUN interface", opened.error()));
  device = std::move(*opened);
  if (auto created = device->Create(); !created) {
    return base::Fail(base::Wrap("failed to configure TUN interface", created.error()));
  }
  // Only the holder of the interface routes into it, so whatever of ours
  // is still there is a killed run's, and goes first.
  if (steps_.routeAll) {
    if (auto routed = steps_.routeAll(tun::kInterfaceName); !routed) return base::Fail(routed.error());
    routed_ = true;
    undo.Arm([this] {
      routed_ = false;
      if (steps_.unrouteAll) (void)steps_.unrouteAll();
    });
    base::Log("🧭 All IPv4 traffic routed through the tunnel");
  }
  tun = std::move(device);
  undo.Disarm();  // nothing below fails: the tunnel stands

  if (auto dns = tun->SetDNS(kDNSServer); !dns) {
    // No systemd-resolved: the host's questions are sent through the tunnel.
    base::Status redirected =
        steps_.redirectDNS ? steps_.redirectDNS(kDNSServer) : base::Status(std::unexpected(dns.error()));
    if (!redirected) {
      base::Logf("⚠️ Failed to set DNS: {}",
                 steps_.redirectDNS ? fmt::format("{}; {}", dns.error().message(), redirected.error().message())
                                    : dns.error().message());
    } else {
      dnsRedirected_ = true;
      base::Log("🌍 DNS Leak Protection ACTIVE (1.1.1.1)");
    }
  } else {
    base::Log("🌍 DNS Leak Protection ACTIVE (1.1.1.1)");
  }

  {
    std::unique_lock lock(mu);
    connected = true;
  }
  base::Log("✅ Connected to KivroVPN server");

  {
    std::lock_guard lock(coreMu_);
    core_->Started(base::Clock::now());
  }
  auto stop = stopChan.get_token();
  udpTask_ = std::jthread([this, stop] { handleUDPPackets(stop); });
  tunTask_ = std::jthread([this, stop] { handleTUNPackets(stop); });
  keepaliveTask_ = std::jthread([this, stop] { keepaliveLoop(stop); });
  return {};
}

void KivroVPNClient::Disconnect() {
  base::Log("🔌 Disconnecting from KivroVPN...");
  {
    // Test and reset under the lock: the teardown runs once per connection
    // even when calls overlap.
    std::unique_lock lock(mu);
    if (!connected) return;
    connected = false;
  }
  stopChan.request_stop();
  {
    std::lock_guard lock(coreMu_);
    core_->Stop();
  }
  // Routes and DNS back first, while the lock still holds: nothing
  // leaves outside the tunnel in between.
  if (routed_ && steps_.unrouteAll) {
    if (auto gone = steps_.unrouteAll(); !gone) {
      base::Logf("⚠️ Failed to remove routes: {}", gone.error().message());
    }
  }
  routed_ = false;
  if (dnsRedirected_ && steps_.unredirectDNS) {
    if (auto back = steps_.unredirectDNS(); !back) {
      base::Logf("⚠️ Failed to remove the DNS redirection: {}", back.error().message());
    }
  }
  dnsRedirected_ = false;
  if (auto ks = steps_.disableKillSwitch(); !ks) {
    base::Logf("⚠️ Failed to disable Killswitch: {}", ks.error().message());
  } else {
    base::Log("🛡️ Brenmar Killswitch DISABLED");
  }
  if (tun) tun->Close();
  if (conn) conn->Close();
  base::Log("✅ Disconnected");
}

std::pair<int64_t, int64_t> KivroVPNClient::GetStats() const {
  return {bytesSent.load(std::memory_order_relaxed), bytesRecv.load(std::memory_order_relaxed)};
}

}  // namespace client
