// The reference VPN server: many clients on one UDP socket, one TUN device.
//
// Each client runs the unauthenticated X25519 handshake (ClientHello ->
// ServerHello with a new session ID -> ClientFinish); the raw shared secret
// keys the session's ChaCha20-Poly1305 cipher. Data packets are opened with
// the key of the session named in their header and written to the TUN
// device; packets the kernel routes into the device go to the session that
// owns their IPv4 destination (the source of its first data packet).
//
// Only what the key signs changes a session: a nonce seen before drops the
// packet, a session follows its client to a new address only once the old
// one has gone quiet and the client answered a probe at the new one, and no
// session sends from or receives for another's tunnel address. Tables are
// bounded (sessions, half-open handshakes, per source address and prefix
// too, replay record memory), handshakes have a budget per address, prefix
// and for the whole server, idle sessions expire, and keys never reach the
// log. All that
// lives in the session table (sessions.h); this class owns the socket, the
// device and the two threads.
#pragma once

#include <cstddef>
#include <memory>

#include "base/udp.h"
#include "server/sessions.h"
#include "tun/manager.h"

namespace server {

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
