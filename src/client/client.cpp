// KivroVPNClient: connect, handshake, disconnect and the traffic counters.
// The packet pumps live in pumps.cpp.
#include "client/client.h"

#include <fmt/format.h>

#include "base/log.h"
#include "crypto/x25519.h"
#include "firewall/killswitch_linux.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"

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
  return steps;
}

// The tunnel network is part of the constructor's signature but nothing
// depends on it: the interface always gets a /24 around clientIP.
KivroVPNClient::KivroVPNClient(std::string serverAddr, int64_t serverPort, std::string /*vpnNetwork*/,
                               std::string clientIP, HostSteps steps, Timing timing)
    : serverAddr(std::move(serverAddr)),
      serverPort(serverPort),
      clientIP(std::move(clientIP)),
      steps_(std::move(steps)),
      timing_(timing) {}

KivroVPNClient::~KivroVPNClient() {
  // The tasks use the socket, the device and the key store: stop them and
  // wake them before those go away. Nothing else of the host is touched.
  stopChan.request_stop();
  if (conn) conn->Close();
  if (tun) tun->Close();
  for (auto* task : {&udpTask_, &tunTask_, &keepaliveTask_, &watchTask_}) {
    if (task->joinable()) task->join();
  }
}

std::shared_ptr<KivroVPNClient> NewKivroVPNClient(std::string serverAddr, int64_t serverPort, std::string vpnNetwork,
                                                  std::string clientIP) {
  return std::make_shared<KivroVPNClient>(std::move(serverAddr), serverPort, std::move(vpnNetwork),
                                          std::move(clientIP));
}

base::Status KivroVPNClient::HandshakeForTest(std::unique_ptr<base::UdpSocket> socket, base::UdpAddr server) {
  conn = std::move(socket);
  serverUDP = server;
  crypto = crypto::NewManager();
  return performHandshake();
}

// The first handshake runs before any task exists, so it has the socket to
// itself and reads it directly.
base::Status KivroVPNClient::performHandshake() {
  Receiver receive = [this](std::span<uint8_t> buf, base::Clock::time_point deadline) {
    return conn->ReceiveFrom(buf, serverUDP, deadline);
  };
  auto next = HelloExchange(receive, stopChan.get_token());
  if (!next) return base::Fail(next.error());
  auto& session = **next;
  if (auto stored = crypto->SetSessionKey(session.sessionID, session.key); !stored) {
    return base::Fail(base::Wrap("failed to set session key", stored.error()));
  }
  sessionID = session.sessionID;
  if (auto finished = SendClientFinish(session.sessionID); !finished) return finished;
  base::Logf("✅ Handshake complete - Session ID: {}", session.sessionID);
  return {};
}

// ClientHello until a ServerHello answers; shared by the first handshake and
// the re-handshake, which differ only in where answers come from.
base::Result<std::unique_ptr<KivroVPNClient::NewSession>> KivroVPNClient::HelloExchange(const Receiver& receive,
                                                                                        std::stop_token stop) {
  base::Log("🤝 Performing handshake...");

  auto privateKey = crypto::GeneratePrivateKey();
  if (!privateKey) return base::Fail(base::Wrap("failed to generate private key", privateKey.error()));
  struct WipeOnExit {
    crypto::X25519Key& key;
    ~WipeOnExit() { crypto::Wipe(key); }
  } wipe{*privateKey};
  auto publicKey = crypto::PublicKey(*privateKey);
  if (!publicKey) return base::Fail(publicKey.error());

  auto hello = protocol::NewClientHello(*publicKey);
  if (!hello) return base::Fail(hello.error());
  std::vector<uint8_t> helloBytes = hello->Serialize();
  auto helloPacket = protocol::NewHandshakePacket(0, helloBytes);
  auto datagram = helloPacket.Serialize();
  if (!datagram) return base::Fail(datagram.error());

  std::vector<uint8_t> buf(kHandshakeBufferSize);
  const std::string server = serverUDP.String();
  const int maxRetries = timing_.maxRetries;
  for (int attempt = 1; attempt <= maxRetries; ++attempt) {
    base::Logf("📥 Handshake payload size: {} bytes", helloBytes.size());
    base::Logf("📤 Sending Handshake Packet ({} bytes) to {} (Attempt {}/{})", datagram->size(), server, attempt,
               maxRetries);
    if (auto sent = conn->SendTo(*datagram, serverUDP); !sent) {
      base::Logf("⚠️ Failed to send packet: {}", sent.error().message());
      if (!Pause(stop, base::Clock::now() + timing_.sendRetryPause)) return base::Fail(kStoppedText);
      continue;
    }
    base::Logf("⏳ Waiting for ServerHello from {}...", server);

    auto n = receive(buf, base::Clock::now() + timing_.handshakeWait);
    if (!n) {
      if (stop.stop_requested()) return base::Fail(kStoppedText);
      if (attempt == maxRetries) {
        return base::Fail(base::Wrap(fmt::format("handshake failed after {} attempts", maxRetries), n.error()));
      }
      base::Log("⚠️ Handshake timeout, retrying...");
      continue;
    }

    auto packet = protocol::ParsePacket(std::span(buf).first(*n));
    if (!packet) {
      base::Logf("⚠️ Failed to parse response packet: {}", packet.error().message());
      continue;
    }
    if (packet->Type != protocol::PacketTypeHandshake) {
      base::Logf("⚠️ Unexpected packet type: {}, retrying...", packet->Type);
      continue;
    }
    auto reply = protocol::ParseHandshakePayload(packet->Payload);
    if (!reply) return base::Fail(reply.error());
    if (reply->Type != protocol::HandshakeTypeServerHello) {
      return base::Fail(fmt::format("unexpected handshake type: {}", reply->Type));
    }
    base::Log("📥 Received ServerHello");

    // A low-order server key would make the session key all zeros, a value
    // the peer controls: SharedSecret refuses it.
    auto shared = crypto::SharedSecret(*privateKey, reply->PublicKey);
    if (!shared) return base::Fail(shared.error());
    auto next = std::make_unique<NewSession>();
    next->sessionID = packet->SessionID;
    next->key = *shared;
    crypto::Wipe(*shared);
    return next;
  }
  return base::Fail("handshake failed: unable to establish connection");
}

base::Status KivroVPNClient::SendClientFinish(uint32_t id) {
  auto finish = protocol::NewClientFinish();
  if (!finish) return base::Fail(finish.error());
  auto finishDatagram = protocol::NewHandshakePacket(id, finish->Serialize()).Serialize();
  if (!finishDatagram) return base::Fail(finishDatagram.error());
  if (auto sent = conn->SendTo(*finishDatagram, serverUDP); !sent) return base::Fail(sent.error());
  return {};
}

base::Status KivroVPNClient::Connect() {
  base::Log("🔌 Connecting to KivroVPN server...");

  auto resolved = base::ResolveUdpAddr(fmt::format("{}:{}", serverAddr, serverPort));
  if (!resolved) return base::Fail(base::Wrap("failed to resolve server address", resolved.error()));
  serverUDP = *resolved;

  if (auto ks = steps_.enableKillSwitch(serverUDP.IpString(), serverUDP.port); !ks) {
    base::Logf("⚠️ Failed to enable Killswitch: {}", ks.error().message());
  } else {
    base::Log("🛡️ Brenmar Killswitch ENABLED");
  }

  auto socket = base::UdpSocket::Open();
  if (!socket) {
    (void)steps_.disableKillSwitch();
    return base::Fail(base::Wrap("failed to create UDP socket", socket.error()));
  }
  conn = std::move(*socket);
  // Bursts from the server must not overflow the default 212 KB queue.
  conn->SetBufferSizes(4 << 20);
  auto local = conn->LocalAddr();
  base::Logf("📡 UDP local addr: {}", local ? local->String() : std::string("0.0.0.0:0"));

  crypto = crypto::NewManager();

  if (auto hs = performHandshake(); !hs) {
    conn->Close();
    (void)steps_.disableKillSwitch();
    return base::Fail(base::Wrap("handshake failed", hs.error()));
  }

  auto device = steps_.newTun(tun::kInterfaceName, clientIP);
  if (!device) {
    conn->Close();
    (void)steps_.disableKillSwitch();
    return base::Fail(base::Wrap("failed to create TUN interface", device.error()));
  }
  if (auto created = (*device)->Create(); !created) {
    conn->Close();
    (void)steps_.disableKillSwitch();
    (*device)->Close();
    return base::Fail(base::Wrap("failed to configure TUN interface", created.error()));
  }
  tun = std::move(*device);

  if (auto dns = tun->SetDNS(kDNSServer); !dns) {
    base::Logf("⚠️ Failed to set DNS: {}", dns.error().message());
  } else {
    base::Log("🌍 DNS Leak Protection ACTIVE (1.1.1.1)");
  }

  {
    std::unique_lock lock(mu);
    connected = true;
  }
  base::Log("✅ Connected to KivroVPN server");

  auto stop = stopChan.get_token();
  udpTask_ = std::jthread([this, stop] { handleUDPPackets(stop); });
  tunTask_ = std::jthread([this, stop] { handleTUNPackets(stop); });
  keepaliveTask_ = std::jthread([this, stop] { keepaliveLoop(stop); });
  watchTask_ = std::jthread([this, stop] { SessionWatch(stop); });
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
  std::shared_lock lock(mu);
  return {bytesSent, bytesRecv};
}

}  // namespace client
