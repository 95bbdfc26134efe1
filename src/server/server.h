// The reference VPN server: many clients on one UDP socket, one TUN device.
//
// Each client runs the unauthenticated X25519 handshake (ClientHello ->
// ServerHello with a new session ID -> ClientFinish); the raw shared secret
// keys the session's ChaCha20-Poly1305 cipher. Data packets are opened with
// the key of the session named in their header and written to the TUN
// device; packets the kernel routes into the device go to the session whose
// client last sent from their IPv4 destination.
//
// Tables are bounded (sessions, half-open handshakes, per source address
// too), idle sessions expire, a replay window drops data packets seen before,
// and keys never reach the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/udp.h"
#include "tun/manager.h"

namespace server {

struct Settings {
  size_t maxSessions = 256;  // live sessions, half-open ones included
  size_t maxHalfOpen = 64;   // sessions whose client has not finished the handshake
  // Half-open handshakes one source address may hold; a further ClientHello
  // from it makes its oldest give way, as a full table makes the oldest of
  // all give way.
  size_t maxHalfOpenPerAddress = 4;
  // New ClientHellos answered per source address and second; more are
  // dropped before any key is computed.
  size_t maxHellosPerAddressPerSecond = 20;
  // An established session that receives nothing for this long ends.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(180);
  // A handshake not finished by then ends. Within it, an identical
  // ClientHello from the same address is a retransmission and gets the same
  // ServerHello (the client retries five times, three seconds apart).
  std::chrono::milliseconds halfOpenTimeout = std::chrono::seconds(30);
  // How often expired sessions are looked for.
  std::chrono::milliseconds sweepInterval = std::chrono::seconds(1);
  // Answers to packets for unknown sessions, at most this many per second.
  int errorPacketsPerSecond = 20;
  // A session that has sent data and heard nothing from the server for this
  // long gets a keepalive, so a client sending one way knows the server is
  // there (clients start a new handshake after 15 s of silence).
  std::chrono::milliseconds keepaliveAfter = std::chrono::seconds(10);
};

class Server {
 public:
  Server(std::unique_ptr<base::UdpSocket> socket, std::unique_ptr<tun::Manager> device, Settings settings = {});
  // Stop().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the UDP receive thread and the TUN read thread.
  void Start();
  // Closes the socket and the device, which wakes both threads, and joins
  // them. Idempotent.
  void Stop();

  size_t SessionCount() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
