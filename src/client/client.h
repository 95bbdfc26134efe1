// KivroVPNClient: one connection to one VPN server, from the handshake to
// the teardown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/command.h"
#include "base/error.h"
#include "base/udp.h"
#include "crypto/manager.h"
#include "crypto/x25519.h"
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
  // Data sent and nothing that opens received for this long: the handshake
  // runs again over the same socket.
  std::chrono::milliseconds rehandshakeAfter{15000};
  // Pause after a failed re-handshake; it doubles with each further failure
  // up to the maximum.
  std::chrono::milliseconds rehandshakeBackoff{15000};
  std::chrono::milliseconds rehandshakeBackoffMax{60000};
};

// The pause after the n-th failed re-handshake in a row (n >= 1).
std::chrono::milliseconds RehandshakeBackoff(const Timing& timing, int failures);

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

  uint32_t SessionIDForTest() const { return sessionID.load(); }
  // Runs the handshake alone over a socket the caller opened (tests).
  [[nodiscard]] base::Status HandshakeForTest(std::unique_ptr<base::UdpSocket> socket, base::UdpAddr server);

 private:
  // What a ServerHello gave: the session ID and the raw shared secret.
  struct NewSession {
    uint32_t sessionID = 0;
    crypto::X25519Key key{};
    ~NewSession() { crypto::Wipe(key); }
  };
  // Where the handshake takes its answers from: one datagram from the
  // server into buf, or an error when the deadline passes.
  using Receiver = std::function<base::Result<size_t>(std::span<uint8_t> buf, base::Clock::time_point deadline)>;

  // Handshake datagrams that the UDP receive pump passes on while a
  // re-handshake waits for its ServerHello (see rehandshake.cpp).
  class HandshakeInbox {
   public:
    void Open();
    void Close();
    // Keeps a copy if a re-handshake is waiting; false otherwise.
    bool Offer(std::span<const uint8_t> datagram);
    // The next datagram, cut to buf; "i/o timeout" at the deadline,
    // "stopped" when stop fires first.
    base::Result<size_t> Take(std::span<uint8_t> buf, base::Clock::time_point deadline, std::stop_token stop);

   private:
    std::mutex mu_;  // guards open_ and queue_
    std::condition_variable_any arrived_;
    bool open_ = false;
    std::deque<std::vector<uint8_t>> queue_;
  };

  [[nodiscard]] base::Status performHandshake();
  [[nodiscard]] base::Result<std::unique_ptr<NewSession>> HelloExchange(const Receiver& receive, std::stop_token stop);
  [[nodiscard]] base::Status SendClientFinish(uint32_t id);
  [[nodiscard]] base::Status Rehandshake(std::stop_token stop);
  void SwitchSession(const NewSession& next);
  void SessionWatch(std::stop_token stop);
  // Waits until `until`; false when stop fired first.
  static bool Pause(std::stop_token stop, base::Clock::time_point until);
  // Bookkeeping of the pumps for the re-handshake rule.
  void NoteDataSent();
  void NoteOpened() { waitingSince_.store(0, std::memory_order_relaxed); }
  void handleUDPPackets(std::stop_token stop);
  // Opens one data packet's payload into `plain`: the IP packet, or nothing
  // (logged) when it does not open.
  std::optional<std::span<const uint8_t>> handleDataPacket(uint32_t sessionID, std::span<const uint8_t> payload,
                                                           std::span<uint8_t> plain);
  void handleTUNPackets(std::stop_token stop);
  void keepaliveLoop(std::stop_token stop);

  std::string serverAddr;
  int64_t serverPort;  // the key record's integer, formatted as it is
  std::string clientIP;
  std::unique_ptr<base::UdpSocket> conn;
  base::UdpAddr serverUDP;
  std::unique_ptr<tun::Manager> tun;
  std::shared_ptr<crypto::Manager> crypto;
  // The session: sessionID and its key in crypto change together under the
  // write lock of sessionMu_ (a re-handshake); the TUN pump seals and numbers
  // a batch under its read lock. Atomic so that a lone read needs no lock.
  std::atomic<uint32_t> sessionID{0};
  uint32_t sequence = 0;   // guarded by mu
  bool connected = false;  // guarded by mu
  mutable std::shared_mutex mu;
  std::stop_source stopChan;
  int64_t bytesSent = 0;  // guarded by mu
  int64_t bytesRecv = 0;  // guarded by mu

  HostSteps steps_;
  Timing timing_;
  mutable std::shared_mutex sessionMu_;  // see sessionID
  // Steady-clock nanoseconds of the first data packet sent since the server
  // was last heard (something opened); 0 while nothing is waiting.
  std::atomic<int64_t> waitingSince_{0};
  HandshakeInbox inbox_;
  std::jthread udpTask_, tunTask_, keepaliveTask_, watchTask_;
};

std::shared_ptr<KivroVPNClient> NewKivroVPNClient(std::string serverAddr, int64_t serverPort, std::string vpnNetwork,
                                                  std::string clientIP);

}  // namespace client
