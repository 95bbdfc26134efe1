// The rules of a client's session with its server, with no socket, device,
// thread or clock of its own: datagrams from the server and the time come in,
// datagrams to the server, the session's ID and key and log lines go out.
//
//   the handshake   ClientHello, up to maxRetries attempts each waiting
//                   handshakeWait for a ServerHello; ClientFinish; the key
//   the re-handshake when data has been sent and nothing that opens has come
//                   back for rehandshakeAfter, the handshake runs again; a
//                   failure waits rehandshakeBackoff, doubling up to
//                   rehandshakeBackoffMax; a handshake message that is not a
//                   ServerHello is passed over, the attempt keeps waiting
//   keepalives      one every keepaliveInterval from the start of the tasks,
//                   under the current session ID
//   the switch      install() makes the new session current: the first
//                   handshake installs before its ClientFinish leaves, a
//                   re-handshake after (the server takes data once the
//                   finish is in)
//   data            opens only under the current session (OpenData)
//
// The owner parses each datagram once and hands the view over: data to
// OpenData, anything else but an error packet to Receive.
//
// KivroVPNClient owns one behind a mutex and drives it from its threads; the
// table tests and the fuzz target drive it with a hand-moved clock. After
// Stop nothing more leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "client/current_session.h"
#include "client/timing.h"
#include "crypto/manager.h"
#include "crypto/x25519.h"
#include "protocol/packet.h"

namespace client {

using base::Clock;

// What the core asks of its owner.
struct CorePorts {
  // Sends one datagram to the server.
  std::function<base::Status(std::span<const uint8_t>)> send;
  // Makes (id, key) the session that data is sealed and opened with.
  std::function<void(uint32_t id, std::span<const uint8_t, crypto::KeySize> key)> install;
  // A fresh X25519 private key for each handshake.
  std::function<base::Result<crypto::X25519Key>()> privateKey = crypto::GeneratePrivateKey;
};

class SessionCore {
 public:
  // server: the server's address as the log lines name it ("ip:port").
  SessionCore(Timing timing, std::string server, CorePorts ports);
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // ---- Driven under the owner's lock ----

  // Starts the first handshake: the first ClientHello leaves (or its send
  // failure starts the retry pause).
  void BeginHandshake(Clock::time_point now);
  // The tasks run from now on: keepalives are due every keepaliveInterval.
  void Started(Clock::time_point now);
  // A datagram from the server (its sender already checked): parsed, then
  // as the packet below. One that does not parse costs a waiting handshake
  // its attempt.
  void Receive(std::span<const uint8_t> datagram, Clock::time_point now);
  // A packet from the server: a keepalive may show the server still knows
  // the session, a handshake answer may finish an exchange. Anything else
  // costs the first handshake its attempt and is passed over afterwards.
  void Receive(const protocol::PacketView& packet, Clock::time_point now);
  // The wait for an answer ended without one (the first handshake's read).
  void ReceiveFailed(const base::Error& error, Clock::time_point now);
  // Time has come to `now`: timeouts, retries, back-off, keepalives and the
  // re-handshake when the server has gone quiet.
  void Tick(Clock::time_point now);
  // When Tick is wanted next. The silence clock may start on another thread
  // at any time, so it is never later than one watch tick ahead.
  Clock::time_point NextTick(Clock::time_point now) const;
  // From now on nothing leaves and nothing changes.
  void Stop();

  // How the first handshake ended; nullopt while it runs.
  const std::optional<base::Status>& outcome() const { return outcome_; }
  // Whether an exchange waits for a ServerHello (rather than pausing after a
  // failed send).
  bool AwaitingAnswer() const { return exchange_ && !exchange_->paused; }
  // Whether a handshake or a re-handshake runs.
  bool Handshaking() const { return exchange_.has_value(); }

  // ---- Any thread, no lock ----

  // Opens a data packet (parsed from datagram) in place with the key of
  // `current`, the session at hand (nullptr before the first): the inner
  // packet. Only the current session's packets open: one that names any
  // other session fails as a wrong key would, whatever it was sealed with.
  [[nodiscard]] static base::Result<std::span<uint8_t>> OpenData(const Session* current,
                                                                 const protocol::PacketView& packet,
                                                                 std::span<uint8_t> datagram);

  // Data left for the server: starts the silence clock unless it runs.
  void NoteDataSent(Clock::time_point now);
  // Something of the current session came back: stops the silence clock.
  void NoteHeard() { silentSince_.store(0, std::memory_order_relaxed); }
  uint32_t sessionID() const { return sessionID_.load(std::memory_order_relaxed); }

 private:
  struct Exchange {
    bool first = true;  // the first handshake's rules: a wrong answer ends it
    crypto::X25519Key privateKey{};
    size_t helloSize = 0;
    std::vector<uint8_t> datagram;  // built once, sent on every attempt
    int attempt = 0;
    bool paused = false;  // after a failed send, else waiting for an answer
    Clock::time_point until{};
  };

  void Begin(bool first, Clock::time_point now);
  void Attempt(Clock::time_point now);
  void NextAttempt(Clock::time_point now);
  void Answer(uint32_t id, const crypto::X25519Key& serverKey, Clock::time_point now);
  // Ends the running exchange (or the one that could not begin).
  void Finish(base::Status result, Clock::time_point now);
  void Finish(bool first, base::Status result, Clock::time_point now);
  int64_t Nanos(Clock::time_point t) const { return t.time_since_epoch().count(); }

  const Timing timing_;
  const std::string server_;
  CorePorts ports_;
  std::optional<Exchange> exchange_;
  std::optional<base::Status> outcome_;
  bool stopped_ = false;
  bool started_ = false;
  Clock::time_point nextKeepalive_{};
  // Re-handshake back-off: failures in a row during one silence.
  int failures_ = 0;
  int64_t failedSince_ = 0;
  Clock::time_point retryAt_{};

  std::atomic<uint32_t> sessionID_{0};
  // Clock ticks of the first data sent since the server was last heard; 0
  // while nothing waits.
  std::atomic<int64_t> silentSince_{0};
};

}  // namespace client
