/*
 * Runs the client's side of the handshake and of later re-handshakes as a state machine that owns
 * no thread, socket or lock: callers pass in the time, and sending, key generation and session
 * installation go through the ports. Begin creates an exchange and Attempt sends its hello; from
 * there Receive leads to Answer on a good reply, while Tick handles deadlines. Each exchange ends
 * in Finish or Stop. NextTick tells the caller when to call Tick again. The pumps call Receive,
 * Tick and NextTick under one mutex, whereas NoteDataSent is called without it and touches only an
 * atomic.
 */
#include "client/session_core.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "datapath/datapath.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"

namespace client {
namespace {

// The ClientHello datagram for privateKey; helloSize gets the message's size.
base::Result<std::vector<uint8_t>> HelloDatagram(const crypto::X25519Key& privateKey, size_t& helloSize) {
  auto publicKey = crypto::PublicKey(privateKey);
  if (!publicKey) return base::Fail(publicKey.error());
  auto hello = protocol::NewClientHello(*publicKey);
  if (!hello) return base::Fail(hello.error());
  std::vector<uint8_t> bytes = hello->Serialize();
  helloSize = bytes.size();
  // The hello goes out under session ID 0, in a re-handshake too; the ID to use comes from the
  // header of the server's reply.
  return protocol::NewHandshakePacket(0, std::move(bytes)).Serialize();
}

base::Result<std::vector<uint8_t>> FinishDatagram(uint32_t id) {
  auto finish = protocol::NewClientFinish();
  if (!finish) return base::Fail(finish.error());
  return protocol::NewHandshakePacket(id, finish->Serialize()).Serialize();
}

}  // namespace

// Doubles the pause for each failure after the first, up to the maximum. With a 1000 ms base and a
// 5000 ms maximum, failures 1 to 4 give 1000, 2000, 4000 and 5000 ms: the last doubling reaches
// 8000 and is cut back. The loop stops at the maximum, so a long run of failures cannot overflow
// the value.
std::chrono::milliseconds RehandshakeBackoff(const Timing& timing, int failures) {
  auto pause = timing.rehandshakeBackoff;
  for (int i = 1; i < failures && pause < timing.rehandshakeBackoffMax; ++i) pause *= 2;
  return std::min(pause, timing.rehandshakeBackoffMax);
}

SessionCore::SessionCore(Timing timing, std::string server, CorePorts ports)
    : timing_(timing), server_(std::move(server)), ports_(std::move(ports)) {}

SessionCore::~SessionCore() {
  // An exchange may still be waiting for its answer here, with its private key in memory.
  if (exchange_) crypto::Wipe(exchange_->privateKey);
}

void SessionCore::BeginHandshake(Clock::time_point now) { Begin(true, now); }

// Keepalives and re-handshakes both wait for this call; the first keepalive is due one full
// interval later.
void SessionCore::Started(Clock::time_point now) {
  started_ = true;
  nextKeepalive_ = now + timing_.keepaliveInterval;
}

void SessionCore::NoteDataSent(Clock::time_point now) {
  if (silentSince_.load(std::memory_order_relaxed) != 0) return;
  int64_t none = 0;
  // Zero means no clock is running, so a start time is stored as at least 1. The exchange succeeds
  // only from zero: later batches leave the start of the silence where it was.
  silentSince_.compare_exchange_strong(none, std::max<int64_t>(Nanos(now), 1), std::memory_order_relaxed);
}

void SessionCore::Begin(bool first, Clock::time_point now) {
  if (stopped_) return;
  base::Log("🤝 Performing handshake...");
  auto privateKey = ports_.privateKey();
  if (!privateKey) {
    // No exchange exists yet at this point, so Finish is told explicitly which kind of handshake
    // failed.
    return Finish(first, base::Fail(base::Wrap("failed to generate private key", privateKey.error())), now);
  }
  Exchange e;
  e.first = first;
  e.privateKey = *privateKey;
  crypto::Wipe(*privateKey);
  auto datagram = HelloDatagram(e.privateKey, e.helloSize);
  if (!datagram) {
    crypto::Wipe(e.privateKey);
    return Finish(first, base::Fail(datagram.error()), now);
  }
  // Retries resend this same datagram under the same private key, so a late answer to an earlier
  // attempt still fits the exchange.
  e.datagram = std::move(*datagram);
  exchange_ = std::move(e);
  crypto::Wipe(e.privateKey);  // the move copied the array
  Attempt(now);
}

void SessionCore::Attempt(Clock::time_point now) {
  Exchange& e = *exchange_;
  // Counted before sending, so a send that fails uses up an attempt as well.
  ++e.attempt;
  base::Logf("📥 Handshake payload size: {} bytes", e.helloSize);
  base::Logf("📤 Sending Handshake Packet ({} bytes) to {} (Attempt {}/{})", e.datagram.size(), server_, e.attempt,
             timing_.maxRetries);
  if (auto sent = ports_.send(e.datagram); !sent) {
    base::Logf("⚠️ Failed to send packet: {}", sent.error().message());
    // While paused, until is the time of the next send and incoming answers are ignored; otherwise
    // it is the deadline for the answer.
    e.paused = true;
    e.until = now + timing_.sendRetryPause;
    return;
  }
  base::Logf("⏳ Waiting for ServerHello from {}...", server_);
  e.paused = false;
  e.until = now + timing_.handshakeWait;
}

void SessionCore::NextAttempt(Clock::time_point now) {
  if (exchange_->attempt >= timing_.maxRetries) {
    return Finish(base::Fail("handshake failed: unable to establish connection"), now);
  }
  Attempt(now);
}

void SessionCore::Receive(std::span<const uint8_t> datagram, Clock::time_point now) {
  auto packet = protocol::ParseView(datagram);
  if (packet) return Receive(*packet, now);
  // An unreadable datagram matters only while an answer is awaited; it then costs the attempt at
  // once instead of running out the wait.
  if (stopped_ || !exchange_ || exchange_->paused) return;
  base::Logf("⚠️ Failed to parse response packet: {}", packet.error().message());
  NextAttempt(now);
}

void SessionCore::Receive(const protocol::PacketView& packet, Clock::time_point now) {
  if (stopped_) return;
  // During the first handshake a keepalive is not filtered out here: it falls through as an
  // unexpected type and costs an attempt.
  const bool firstWaits = exchange_ && exchange_->first && !exchange_->paused;
  if (!firstWaits && packet.Type == protocol::PacketTypeKeepalive) {
    // A keepalive of the current session shows the server still knows it.
    if (packet.SessionID == sessionID()) NoteHeard();
    return;
  }
  if (!exchange_ || exchange_->paused) return;
  Exchange& e = *exchange_;
  if (packet.Type != protocol::PacketTypeHandshake) {
    if (!e.first) return;  // the pumps carry on with the old session meanwhile
    base::Logf("⚠️ Unexpected packet type: {}, retrying...", packet.Type);
    return NextAttempt(now);
  }
  auto reply = protocol::ParseHandshakePayload(packet.Payload);
  if (!reply || reply->Type != protocol::HandshakeTypeServerHello) {
    // A re-handshake waits on for its answer: an echo or a stray message
    // of the server must not cost the attempt.
    if (!e.first) return;
    // In a first handshake a wrong handshake message ends everything at once, with no retry.
    if (!reply) return Finish(base::Fail(reply.error()), now);
    return Finish(base::Fail(fmt::format("unexpected handshake type: {}", reply->Type)), now);
  }
  base::Log("📥 Received ServerHello");
  Answer(packet.SessionID, reply->PublicKey, now);
}

base::Result<std::span<uint8_t>> SessionCore::OpenData(const Session* current, const protocol::PacketView& packet,
                                                       std::span<uint8_t> datagram) {
  // Only the current session's key is kept, and a header is not sealed: a
  // packet naming another session is never tried under the current key.
  const crypto::Cipher* cipher = current && current->id == packet.SessionID ? current->cipher.get() : nullptr;
  // The writable bytes are cut from the datagram itself, so it must be the same buffer the packet
  // was parsed from.
  return datapath::OpenInPlace(cipher, datagram.subspan(protocol::HeaderSize, packet.Payload.size()));
}

void SessionCore::Answer(uint32_t id, const crypto::X25519Key& serverKey, Clock::time_point now) {
  // A low-order server key would make the session key all zeros, a value the
  // peer controls: SharedSecret refuses it.
  auto shared = crypto::SharedSecret(exchange_->privateKey, serverKey);
  if (!shared) return Finish(base::Fail(shared.error()), now);
  struct WipeOnExit {
    crypto::X25519Key& key;
    ~WipeOnExit() { crypto::Wipe(key); }
  } wipe{*shared};
  const bool first = exchange_->first;

  // Built before anything is installed, so a failure here leaves the working session untouched.
  auto datagram = FinishDatagram(id);
  if (!datagram) return Finish(base::Fail(datagram.error()), now);

  // The first session is in place before its finish leaves; a new one
  // replaces a working one only once the server can take its data.
  if (first) {
    ports_.install(id, *shared);
    sessionID_.store(id, std::memory_order_relaxed);
  }
  if (auto sent = ports_.send(*datagram); !sent) return Finish(base::Fail(sent.error()), now);
  if (!first) {
    ports_.install(id, *shared);
    sessionID_.store(id, std::memory_order_relaxed);
  }
  base::Logf("✅ Handshake complete - Session ID: {}", id);
  if (!first) base::Logf("🔄 Session re-established - Session ID: {}", id);
  Finish({}, now);
}

void SessionCore::Finish(base::Status result, Clock::time_point now) {
  Finish(exchange_->first, std::move(result), now);
}

// A first handshake only records its outcome. A re-handshake either stops the silence clock or
// schedules the next try.
void SessionCore::Finish(bool first, base::Status result, Clock::time_point now) {
  if (exchange_) crypto::Wipe(exchange_->privateKey);
  exchange_.reset();
  if (first) {
    outcome_ = std::move(result);
    return;
  }
  if (result) {
    failures_ = 0;
    silentSince_.store(0, std::memory_order_relaxed);
    return;
  }
  // Remembers which silence the failures belong to; Tick resets the count once the clock shows a
  // different start.
  failedSince_ = silentSince_.load(std::memory_order_relaxed);
  const auto pause = RehandshakeBackoff(timing_, ++failures_);
  base::Logf("⚠️ Failed to re-establish the session: {}; next attempt in {} ms", result.error().message(),
             pause.count());
  retryAt_ = now + pause;
}

void SessionCore::ReceiveFailed(const base::Error& error, Clock::time_point now) {
  if (stopped_ || !exchange_ || exchange_->paused) return;
  // With maxRetries at 3, the timeouts of attempts 1 and 2 send again and that of attempt 3 ends
  // the handshake.
  if (exchange_->attempt >= timing_.maxRetries) {
    return Finish(base::Fail(base::Wrap(fmt::format("handshake failed after {} attempts", timing_.maxRetries), error)),
                  now);
  }
  base::Log("⚠️ Handshake timeout, retrying...");
  Attempt(now);
}

void SessionCore::Tick(Clock::time_point now) {
  if (stopped_) return;
  if (started_ && now >= nextKeepalive_) {
    // Advances from the due time, not from now, so late ticks cause no drift: due at 100 s with a
    // 25 s interval and ticked at 103 s, the next is due at 125 s.
    nextKeepalive_ += timing_.keepaliveInterval;
    // A keepalive that cannot leave is not worth a line; the next one follows.
    if (auto datagram = protocol::NewKeepalivePacket(sessionID()).Serialize()) (void)ports_.send(*datagram);
  }
  if (exchange_) {
    // A running exchange has its own deadline, and returning here keeps a second one from starting
    // over it.
    if (now < exchange_->until) return;
    if (exchange_->paused) return NextAttempt(now);
    return ReceiveFailed(base::Wrap("read udp", base::WakeableFd::TimeoutError()), now);
  }
  if (!started_ || !outcome_ || !*outcome_) return;  // no session to keep
  const int64_t since = silentSince_.load(std::memory_order_relaxed);
  if (since != failedSince_) failures_ = 0;  // heard from the server in between
  if (since == 0 || now < retryAt_) return;
  if (now < Clock::time_point(Clock::duration(since)) + timing_.rehandshakeAfter) return;
  Begin(false, now);
}

Clock::time_point SessionCore::NextTick(Clock::time_point now) const {
  // Notices a silence clock that started since the last look within this tick.
  const auto watch = std::max<Clock::duration>(timing_.rehandshakeAfter / 15, std::chrono::milliseconds(1));
  Clock::time_point next = now + watch;
  if (started_) next = std::min(next, nextKeepalive_);
  if (exchange_) next = std::min(next, exchange_->until);
  const int64_t since = silentSince_.load(std::memory_order_relaxed);
  if (!exchange_ && since != 0) {
    // The later of the two times counts: silence since 100 s with a 30 s limit is due at 130 s,
    // but a retryAt_ of 140 s moves it to 140 s.
    next = std::min(next, std::max(retryAt_, Clock::time_point(Clock::duration(since)) + timing_.rehandshakeAfter));
  }
  // An overdue time becomes now, so the result never lies in the past.
  return std::max(next, now);
}

// Final: Begin, Receive, ReceiveFailed and Tick return at once afterwards, and outcome_ stays as
// it was.
void SessionCore::Stop() {
  stopped_ = true;
  if (exchange_) crypto::Wipe(exchange_->privateKey);
  exchange_.reset();
}

}  // namespace client
