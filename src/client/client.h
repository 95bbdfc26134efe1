// KivroVPNClient: one connection to one VPN server, from the handshake to
// the teardown. The session's rules live in SessionCore (session_core.h);
// this class owns the threads, the socket and the device around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/command.h"
#include "base/error.h"
#include "base/udp.h"
#include "client/current_session.h"
#include "client/session_core.h"
#include "client/timing.h"
#include "crypto/manager.h"
#include "tun/manager.h"

namespace client {

// The host-changing steps of Connect and Disconnect. The defaults are the
// real kill switch, TUN device and routes; tests hand in fakes. A step left
// empty is skipped.
struct HostSteps {
  std::function<base::Status(const std::string& serverIP, int serverPort)> enableKillSwitch;
  std::function<base::Status()> disableKillSwitch;
  std::function<base::Result<std::unique_ptr<tun::Manager>>(const std::string& name, const std::string& ip)> newTun;
  // Every IPv4 packet into the interface, and its undo (tun::RouteAll).
  std::function<base::Status(const std::string& name)> routeAll;
  std::function<base::Status()> unrouteAll;
  // The tunnel socket's SO_MARK, which keeps its datagrams out of the
  // routes above; 0: none.
  uint32_t socketMark = 0;
  // Where resolvectl cannot set the DNS (no systemd-resolved): the host's
  // DNS questions sent to `dns` through the tunnel (firewall::RedirectDNS),
  // and its undo.
  std::function<base::Status(const std::string& dns)> redirectDNS;
  std::function<base::Status()> unredirectDNS;
};
// The kill switch, the device, the routes and the DNS redirection.
HostSteps DefaultHostSteps();
// What a killed holder of the tunnel left: our routing rules and DNS
// redirection, taken out. Only while no tunnel interface exists (one that
// exists has a live holder). Problems are logged.
void CleanUpAfterAnEndedRun(const HostSteps& steps);

// White-box hooks for tests; the product leaves them empty.
struct Hooks {
  // On the TUN pump, between sealing a batch and sending it, while the batch
  // still holds the session it was sealed under.
  std::function<void(CurrentSession&)> sealed;
};

class KivroVPNClient {
 public:
  // vpnNetwork is taken for the account record's sake; the interface always
  // gets a /24 around clientIP.
  KivroVPNClient(std::string serverAddr, int64_t serverPort, std::string vpnNetwork, std::string clientIP,
                 HostSteps steps = DefaultHostSteps(), Timing timing = Timing{}, Hooks hooks = Hooks{});
  // Stops the tasks and waits for them, so none outlives the client.
  ~KivroVPNClient();
  KivroVPNClient(const KivroVPNClient&) = delete;
  KivroVPNClient& operator=(const KivroVPNClient&) = delete;

  [[nodiscard]] base::Status Connect();
  void Disconnect();
  // (sent, recv)
  std::pair<int64_t, int64_t> GetStats() const;
  // The current session's ID, 0 before the first handshake.
  uint32_t SessionID() const { return core_ ? core_->sessionID() : 0; }

 private:
  [[nodiscard]] base::Status performHandshake();
  void Install(uint32_t id, std::span<const uint8_t, crypto::KeySize> key);
  void handleUDPPackets(std::stop_token stop);
  // Opens one data packet in place (SessionCore::OpenData): the IP packet,
  // or nothing (logged) when it does not open under the current session.
  std::optional<std::span<const uint8_t>> handleDataPacket(const Session* current, const protocol::PacketView& packet,
                                                           std::span<uint8_t> datagram);
  void handleTUNPackets(std::stop_token stop);
  // Keepalives and the re-handshake's timers: whatever the core wants next.
  void keepaliveLoop(std::stop_token stop);

  std::string serverAddr;
  int64_t serverPort;  // the key record's integer, formatted as it is
  std::string clientIP;
  std::unique_ptr<base::UdpSocket> conn;
  base::UdpAddr serverUDP;
  std::unique_ptr<tun::Manager> tun;
  std::shared_ptr<crypto::Manager> crypto;  // the key store: the current session's key
  CurrentSession session_;
  std::mutex coreMu_;  // guards core_'s rules (its notes and IDs are atomic)
  std::unique_ptr<SessionCore> core_;
  bool connected = false;  // guarded by mu
  mutable std::mutex mu;
  std::stop_source stopChan;
  std::atomic<int64_t> bytesSent{0};
  std::atomic<int64_t> bytesRecv{0};

  HostSteps steps_;
  Timing timing_;
  Hooks hooks_;
  bool routed_ = false;         // our routes are in; Disconnect takes them out
  bool dnsRedirected_ = false;  // our nat rules are in; Disconnect takes them out
  std::jthread udpTask_, tunTask_, keepaliveTask_;
};

std::shared_ptr<KivroVPNClient> NewKivroVPNClient(std::string serverAddr, int64_t serverPort, std::string vpnNetwork,
                                                  std::string clientIP);

}  // namespace client
