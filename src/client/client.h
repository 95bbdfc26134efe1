// KivroVPNClient: one connection to one VPN server, from the handshake to
// the teardown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/command.h"
#include "base/error.h"
#include "base/udp.h"
#include "crypto/manager.h"
#include "tun/manager.h"

namespace client {

// Timers and retry limits; tests shorten them.
struct Timing {
  std::chrono::milliseconds handshakeWait{3000};
  std::chrono::milliseconds sendRetryPause{1000};
  int maxRetries = 5;
  std::chrono::milliseconds receiveDeadline{1000};
  std::chrono::milliseconds keepaliveInterval{25000};
  // A pump whose read or write keeps failing pauses before the next try: not
  // after the first failure, then failurePause, doubling up to maxFailurePause.
  std::chrono::milliseconds failurePause{100};
  std::chrono::milliseconds maxFailurePause{1000};
};

// The host-changing steps of Connect and Disconnect. The defaults are the
// real kill switch and TUN device; tests hand in fakes.
struct HostSteps {
  std::function<base::Status(const std::string& serverIP, int serverPort)> enableKillSwitch;
  std::function<base::Status()> disableKillSwitch;
  std::function<base::Result<std::unique_ptr<tun::Manager>>(const std::string& name, const std::string& ip)> newTun;
};
HostSteps DefaultHostSteps();

class KivroVPNClient {
 public:
  KivroVPNClient(std::string serverAddr, int64_t serverPort, std::string vpnNetwork, std::string clientIP,
                 HostSteps steps = DefaultHostSteps(), Timing timing = Timing{});
  // Stops the tasks and waits for them, so none outlives the client.
  ~KivroVPNClient();
  KivroVPNClient(const KivroVPNClient&) = delete;
  KivroVPNClient& operator=(const KivroVPNClient&) = delete;

  [[nodiscard]] base::Status Connect();
  void Disconnect();
  // (sent, recv)
  std::pair<int64_t, int64_t> GetStats() const;

  uint32_t SessionIDForTest() const { return sessionID; }
  // Runs the handshake alone over a socket the caller opened (tests).
  [[nodiscard]] base::Status HandshakeForTest(std::unique_ptr<base::UdpSocket> socket, base::UdpAddr server);

 private:
  [[nodiscard]] base::Status performHandshake();
  void handleUDPPackets(std::stop_token stop);
  // False when the device refused the opened packet.
  bool handleDataPacket(uint32_t sessionID, std::span<const uint8_t> payload, std::vector<uint8_t>& plain);
  void handleTUNPackets(std::stop_token stop);
  void keepaliveLoop(std::stop_token stop);

  std::string serverAddr;
  int64_t serverPort;  // the key record's integer, formatted as it is
  std::string clientIP;
  std::unique_ptr<base::UdpSocket> conn;
  base::UdpAddr serverUDP;
  std::unique_ptr<tun::Manager> tun;
  std::shared_ptr<crypto::Manager> crypto;
  uint32_t sessionID = 0;
  uint32_t sequence = 0;   // guarded by mu
  bool connected = false;  // guarded by mu
  mutable std::shared_mutex mu;
  std::stop_source stopChan;
  int64_t bytesSent = 0;  // guarded by mu
  int64_t bytesRecv = 0;  // guarded by mu

  HostSteps steps_;
  Timing timing_;
  std::jthread udpTask_, tunTask_, keepaliveTask_;
};

std::shared_ptr<KivroVPNClient> NewKivroVPNClient(std::string serverAddr, int64_t serverPort, std::string vpnNetwork,
                                                  std::string clientIP);

}  // namespace client
