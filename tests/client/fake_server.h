// A scripted VPN server on 127.0.0.1 for client tests: every datagram it
// receives is recorded and handed to a handler that may answer.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/udp.h"
#include "crypto/manager.h"
#include "crypto/x25519.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"

namespace client::testing {

class FakeServer {
 public:
  using Handler = std::function<void(FakeServer&, const std::vector<uint8_t>& datagram, const base::UdpAddr& from)>;

  explicit FakeServer(Handler handler = nullptr);
  ~FakeServer();

  base::UdpAddr addr() const { return addr_; }
  void Send(const std::vector<uint8_t>& datagram, const base::UdpAddr& to);
  std::vector<std::vector<uint8_t>> Received() const;
  // Waits (bounded) until at least n datagrams have arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  void SetHandler(Handler handler);
  // What arrived before a marker that this call sends from another socket:
  // loopback delivers in order of sending, so nothing a client sent before
  // the call is still on its way. The marker itself is neither recorded nor
  // handled. Empty optional when the marker does not arrive (bounded wait).
  std::optional<std::vector<std::vector<uint8_t>>> ReceivedSoFar();

  // A ServerHello datagram with this server's key; remembers the key so
  // SessionKeys() can open what the client seals.
  std::vector<uint8_t> ServerHello(uint32_t sessionID, const std::vector<uint8_t>& clientHelloDatagram);
  crypto::Manager& keys() { return keys_; }
  // A sealed data packet for the client.
  std::vector<uint8_t> DataPacket(uint32_t sessionID, uint32_t sequence, const std::vector<uint8_t>& ip);

 private:
  void Run();

  std::unique_ptr<base::UdpSocket> socket_;
  base::UdpAddr addr_;
  mutable std::mutex mu_;  // guards received_ and handler_
  std::vector<std::vector<uint8_t>> received_;
  std::vector<uint8_t> marker_;  // guarded by mu_; empty: none under way
  bool markerSeen_ = false;      // guarded by mu_
  Handler handler_;
  crypto::Manager keys_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers every ClientHello with a ServerHello for `sessionID`.
FakeServer::Handler AcceptHandshake(uint32_t sessionID);

}  // namespace client::testing
