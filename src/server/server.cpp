// Two threads share the session table:
//
//   UDP thread: recvmmsg a batch -> per datagram ParsePacket ->
//     handshake: new session / same answer again / finish
//     data: open with the session's key (in place) -> note endpoint and
//           inner source address -> TUN write
//     keepalive: refresh; unknown session: rate-limited error packet
//     and, once per sweep interval, end expired sessions and send a
//     keepalive to sessions that send one way.
//   TUN thread: wait until the device has a packet -> under forwardMu_,
//     read packets until it would block -> look up each IPv4 destination ->
//     seal in place behind a reserved header -> number -> one sendmmsg for
//     the batch. The UDP thread forwards the same way after its device
//     writes, when forwardMu_ is free.
//
// mu_ guards sessions_ and routes_. Only the UDP thread changes them (under
// the exclusive lock), so it may also read them without the lock; the TUN
// thread takes the shared lock for its lookups. Fields of a Session that
// only the UDP thread touches need no lock; its endpoint is read by the TUN
// thread and has a mutex of its own.
#include "server/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/random.h"
#include "base/udp_batch.h"
#include "crypto/manager.h"
#include "crypto/x25519.h"
#include "protocol/byte_order.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"
#include "server/handshake_slots.h"
#include "server/replay_window.h"

namespace server {

using Clock = std::chrono::steady_clock;

struct Session {
  Session(uint32_t id, std::unique_ptr<const crypto::Cipher> cipher) : id(id), cipher(std::move(cipher)) {}

  const uint32_t id;
  // One session, one key; sessions come and go, so each owns its cipher
  // instead of leaving keys behind in a store that never forgets.
  const std::unique_ptr<const crypto::Cipher> cipher;
  std::atomic<uint32_t> sendSequence{0};  // last number sent; the first data packet gets 1

  base::UdpAddr Endpoint() const {
    std::lock_guard lock(endpointMu);
    return endpoint;
  }
  void SetEndpoint(const base::UdpAddr& to) {
    std::lock_guard lock(endpointMu);
    endpoint = to;
  }

  // UDP thread only.
  std::vector<uint8_t> hello;   // the ClientHello payload, to spot retransmissions
  std::vector<uint8_t> answer;  // the ServerHello datagram, sent again for them
  Clock::time_point created;
  Clock::time_point lastSeen;
  bool established = false;
  std::optional<uint32_t> innerAddress;  // the client's tunnel address as last seen
  // Data sequence numbers seen: a copy arriving again, from anywhere, is
  // dropped, and only a new one may move the endpoint.
  ReplayWindow window;
  Clock::time_point lastDataIn{};  // the last data packet that opened
  // When the server last sent this session anything, as far as the sweep
  // can tell: the TUN side only counts sendSequence up.
  Clock::time_point lastSentOut{};
  uint32_t seenSendSequence = 0;

 private:
  mutable std::mutex endpointMu;  // guards endpoint
  base::UdpAddr endpoint;
};

namespace {

constexpr size_t kBatch = 64;  // datagrams or IP packets per batch: a whole super-packet's worth
// The largest datagram and the largest IP packet that fits one data packet.
constexpr size_t kMaxInnerPacket = protocol::MaxPayloadSize - crypto::SealOverhead;
constexpr size_t kInnerOffset = protocol::HeaderSize + crypto::NonceSize;
constexpr size_t kIPv4HeaderSize = 20;
constexpr size_t kIPv4SourceOffset = 12;
constexpr size_t kIPv4DestinationOffset = 16;
constexpr std::string_view kUnknownSession = "unknown session";

// At most `perSecond` events in each one-second window.
class RateLimit {
 public:
  explicit RateLimit(int perSecond) : perSecond_(perSecond) {}
  bool Allow(Clock::time_point now) {
    if (now - windowStart_ >= std::chrono::seconds(1)) {
      windowStart_ = now;
      used_ = 0;
    }
    return used_++ < perSecond_;
  }

 private:
  int perSecond_;
  int used_ = 0;
  Clock::time_point windowStart_{};
};

std::optional<uint32_t> IPv4Address(std::span<const uint8_t> packet, size_t offset) {
  if (packet.size() < kIPv4HeaderSize || packet[0] >> 4 != 4) return std::nullopt;
  return protocol::GetU32(packet.data() + offset);
}

bool IsClosed(const base::Error& e) { return e.Has(base::kClosedText); }

}  // namespace

class Server::Impl {
 public:
  Impl(std::unique_ptr<base::UdpSocket> socket, std::unique_ptr<tun::Manager> device, Settings settings)
      : socket_(std::move(socket)),
        device_(std::move(device)),
        settings_(settings),
        errorLimit_(settings.errorPacketsPerSecond) {}

  void Start() {
    udpThread_ = std::jthread([this] { UdpLoop(); });
    tunThread_ = std::jthread([this] { TunLoop(); });
  }

  void Stop() {
    socket_->Close();
    device_->Close();
    if (udpThread_.joinable()) udpThread_.join();
    if (tunThread_.joinable()) tunThread_.join();
    std::unique_lock lock(mu_);
    for (auto& [id, session] : sessions_) LogEnd(*session, "server stopping");
    sessions_.clear();
    routes_.clear();
    slots_ =
        HandshakeSlots(settings_.maxHalfOpenPerAddress, settings_.maxHalfOpen, settings_.maxHellosPerAddressPerSecond);
  }

  size_t SessionCount() const {
    std::shared_lock lock(mu_);
    return sessions_.size();
  }

 private:
  // ---- UDP thread ----

  void UdpLoop() {
    TunBatch replies;
    replies.send = std::make_unique<base::UdpSendBatch>(*socket_);
    base::UdpReceiveBatch batch(*socket_, kBatch);
    Clock::time_point nextSweep = Clock::now() + settings_.sweepInterval;
    for (;;) {
      auto got = batch.Receive(nextSweep);
      if (!got && IsClosed(got.error())) return;
      if (!got && got.error().message() != base::kTimeoutText) {
        if (udpWarnLimit_.Allow(Clock::now())) base::Logf("⚠️ read udp: {}", got.error().message());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a failing socket must not spin
      }
      toTun_.clear();
      if (got) {
        for (const base::ReceivedDatagram& d : batch.datagrams()) {
          if (d.truncated) continue;  // larger than any packet
          Handle(d.data, d.from);
        }
      }
      // Writing to the device often makes the host answer at once (a ping,
      // a TCP ACK): send what is already queued from here instead of waiting
      // for the TUN thread to be woken and scheduled. The forwarding lock is
      // taken before the write, so the TUN thread, woken by the answer,
      // leaves it to us; when it is busy forwarding it takes the answers
      // itself, and packets leave in the order the device gave them.
      std::unique_lock forwarding(forwardMu_, std::defer_lock);
      if (!toTun_.empty()) {
        (void)forwarding.try_lock();
        // The opened packets of the batch in as few device writes as it takes.
        device_->WriteBatch(toTun_, [&](size_t, const base::Error& e) {
          if (!IsClosed(e) && udpWarnLimit_.Allow(Clock::now())) base::Logf("⚠️ {}", e.message());
        });
      }
      if (forwarding.owns_lock() && !ForwardAll(replies, nullptr)) return;
      if (auto now = Clock::now(); now >= nextSweep) {
        Sweep(now);
        SendKeepalives(now);
        ReportHandshakeLoad(now);
        nextSweep = now + settings_.sweepInterval;
      }
    }
  }

  // The datagram's bytes past the header are free once parsed (the packet
  // holds a copy): a data packet is opened into them.
  void Handle(std::span<uint8_t> datagram, const base::UdpAddr& from) {
    auto packet = protocol::ParsePacket(datagram);
    if (!packet) return;  // not ours: stay quiet, it costs nothing
    switch (packet->Type) {
      case protocol::PacketTypeHandshake:
        HandleHandshake(*packet, from);
        break;
      case protocol::PacketTypeData:
        HandleData(*packet, from, datagram.subspan(protocol::HeaderSize));
        break;
      case protocol::PacketTypeKeepalive:
        HandleKeepalive(*packet, from);
        break;
      default:
        break;
    }
  }

  void HandleHandshake(const protocol::Packet& packet, const base::UdpAddr& from) {
    auto message = protocol::ParseHandshakePayload(packet.Payload);
    if (!message) return;
    if (packet.SessionID == 0 && message->Type == protocol::HandshakeTypeClientHello) {
      HandleClientHello(packet.Payload, *message, from);
      return;
    }
    if (message->Type != protocol::HandshakeTypeClientFinish) return;
    auto session = Find(packet.SessionID);
    if (!session) {
      SendUnknownSession(packet.SessionID, from);
      return;
    }
    // Unauthenticated: it may finish a handshake but not move the session.
    if (session->Endpoint() == from) MarkEstablished(*session, Clock::now());
  }

  void HandleClientHello(const std::vector<uint8_t>& raw, const protocol::HandshakePayload& hello,
                         const base::UdpAddr& from) {
    const auto now = Clock::now();
    // A retransmission gets the answer it would have got, not a second
    // session. (Read without the lock: this thread is the only writer.)
    for (const auto& [id, s] : sessions_) {
      if (!s->established && s->hello == raw && s->Endpoint() == from && now - s->created < settings_.halfOpenTimeout) {
        (void)socket_->SendTo(s->answer, from);
        return;
      }
    }
    if (!slots_.Admit(from, now)) {
      ++refused_;
      ReportHandshakeLoad(now);
      return;
    }
    // Room for this one: the oldest half-open handshake of its address, or
    // of all when the table is full, gives way (see handshake_slots.h).
    for (uint32_t id : slots_.MakeRoom(from)) {
      EndQuietly(id);
      ++gaveWay_;
    }
    if (sessions_.size() >= settings_.maxSessions) Sweep(now);
    if (sessions_.size() >= settings_.maxSessions) {
      ++refused_;
      ReportHandshakeLoad(now);
      return;
    }

    auto privateKey = crypto::GeneratePrivateKey();
    if (!privateKey) {
      base::Logf("⚠️ handshake from {} failed: {}", from.String(), privateKey.error().message());
      return;
    }
    auto publicKey = crypto::PublicKey(*privateKey);
    auto secret = crypto::SharedSecret(*privateKey, std::span<const uint8_t, 32>(hello.PublicKey));
    crypto::Wipe(*privateKey);
    if (!publicKey) {
      base::Logf("⚠️ handshake from {} failed: {}", from.String(), publicKey.error().message());
      return;
    }
    if (!secret) {
      // A low-order client key would make a secret that everyone knows.
      if (udpWarnLimit_.Allow(now))
        base::Logf("⚠️ handshake from {} refused: unusable client public key", from.String());
      return;
    }
    auto cipher = std::make_unique<const crypto::Cipher>(std::span<const uint8_t, crypto::KeySize>(*secret));
    crypto::Wipe(*secret);

    auto id = NewSessionID();
    if (!id) {
      base::Logf("⚠️ handshake from {} failed: {}", from.String(), id.error().message());
      return;
    }
    auto reply = protocol::NewServerHello(*publicKey);
    if (!reply) {
      base::Logf("⚠️ handshake from {} failed: {}", from.String(), reply.error().message());
      return;
    }
    auto answer = protocol::NewHandshakePacket(*id, reply->Serialize()).Serialize();
    if (!answer) return;

    auto session = std::make_shared<Session>(*id, std::move(cipher));
    session->SetEndpoint(from);
    session->hello = raw;
    session->answer = std::move(*answer);
    session->created = now;
    session->lastSeen = now;
    {
      std::unique_lock lock(mu_);
      sessions_.emplace(*id, session);
    }
    slots_.Add(*id, from);
    ReportHandshakeLoad(now);
    if (auto st = socket_->SendTo(session->answer, from); !st) {
      base::Logf("⚠️ session {}: {}", *id, st.error().message());
    }
  }

  void HandleData(const protocol::Packet& packet, const base::UdpAddr& from, std::span<uint8_t> room) {
    auto session = Find(packet.SessionID);
    if (!session) {
      SendUnknownSession(packet.SessionID, from);
      return;
    }
    std::span<const uint8_t> sealed(packet.Payload);
    if (sealed.size() < crypto::SealOverhead || room.size() < sealed.size()) return;
    if (!session->window.Check(packet.Sequence)) return;  // seen before, or too old: a copy
    const auto now = Clock::now();
    // The plaintext lands where it lay in the datagram, right behind the nonce.
    auto nonce = std::span<const uint8_t, crypto::NonceSize>(sealed.data(), crypto::NonceSize);
    if (auto st = session->cipher->Open(nonce, sealed.subspan(crypto::NonceSize), room.data() + crypto::NonceSize);
        !st) {
      if (udpWarnLimit_.Allow(now)) {
        base::Logf("⚠️ session {}: dropped a packet from {}: {}", session->id, from.String(), st.error().message());
      }
      return;
    }
    std::span<const uint8_t> inner = room.subspan(crypto::NonceSize, sealed.size() - crypto::SealOverhead);
    if (!session->window.Update(packet.Sequence)) return;

    // Authentic and new: the sender is where this session's replies go from now on.
    session->lastSeen = now;
    session->lastDataIn = now;
    MarkEstablished(*session, now);
    if (session->Endpoint() != from) {
      session->SetEndpoint(from);
      base::Logf("session {} moved, endpoint {}", session->id, from.String());
    }
    if (auto source = IPv4Address(inner, kIPv4SourceOffset); source && source != session->innerAddress) {
      std::unique_lock lock(mu_);
      if (session->innerAddress) {
        auto old = routes_.find(*session->innerAddress);
        if (old != routes_.end() && old->second == session) routes_.erase(old);
      }
      routes_[*source] = session;  // the latest sender of an address gets its traffic
      session->innerAddress = source;
    }
    if (!inner.empty()) toTun_.push_back(inner);
  }

  void HandleKeepalive(const protocol::Packet& packet, const base::UdpAddr& from) {
    auto session = Find(packet.SessionID);
    if (!session) {
      SendUnknownSession(packet.SessionID, from);
      return;
    }
    // A keepalive carries no proof of the key: it refreshes, never moves.
    if (session->Endpoint() == from) session->lastSeen = Clock::now();
  }

  void MarkEstablished(Session& session, Clock::time_point now) {
    if (session.established) return;
    session.established = true;
    session.lastSeen = now;
    session.lastSentOut = now;
    slots_.Remove(session.id);
    // Logged only now: a flood of ClientHellos must not write a line each.
    base::Logf("session {} started, endpoint {}", session.id, session.Endpoint().String());
  }

  // A half-open session that gave way; counted in the load summary instead
  // of a line of its own.
  void EndQuietly(uint32_t id) {
    std::unique_lock lock(mu_);
    sessions_.erase(id);  // never established, so never routed
  }

  // At most one line a second while ClientHellos push each other out.
  void ReportHandshakeLoad(Clock::time_point now) {
    if (gaveWay_ == 0 && refused_ == 0) return;
    if (!loadReport_.Allow(now)) return;
    base::Logf(
        "⚠️ handshake load: {} half-open handshakes gave way to newer ones, {} refused ({} sessions, {} half-open)",
        gaveWay_, refused_, sessions_.size(), slots_.Size());
    gaveWay_ = 0;
    refused_ = 0;
  }

  // Clients start a new handshake after a silence while they send; a
  // one-way stream must still hear from the server now and then.
  void SendKeepalives(Clock::time_point now) {
    for (const auto& [id, session] : sessions_) {
      Session& s = *session;
      if (!s.established) continue;
      const uint32_t sent = s.sendSequence.load(std::memory_order_relaxed);
      if (sent != s.seenSendSequence) {
        s.seenSendSequence = sent;
        s.lastSentOut = now;
      }
      if (s.lastDataIn <= s.lastSentOut || now - s.lastSentOut < settings_.keepaliveAfter) continue;
      if (auto datagram = protocol::NewKeepalivePacket(s.id).Serialize())
        (void)socket_->SendTo(*datagram, s.Endpoint());
      s.lastSentOut = now;
    }
  }

  void SendUnknownSession(uint32_t sessionID, const base::UdpAddr& to) {
    if (!errorLimit_.Allow(Clock::now())) return;
    auto error = protocol::NewErrorPacket(sessionID, kUnknownSession);
    if (auto datagram = error.Serialize()) (void)socket_->SendTo(*datagram, to);
  }

  std::shared_ptr<Session> Find(uint32_t id) {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  // Random, non-zero and not in use; unpredictable so that a stranger
  // cannot guess another client's session.
  base::Result<uint32_t> NewSessionID() {
    for (int attempt = 0; attempt < 64; ++attempt) {
      uint32_t id = 0;
      if (auto st = base::FillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&id), sizeof id)); !st) {
        return base::Fail(st.error());
      }
      if (id != 0 && !sessions_.contains(id)) return id;
    }
    return base::Fail("no free session ID");
  }

  void Sweep(Clock::time_point now) {
    std::unique_lock lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = *it->second;
      const bool idle = s.established && now - s.lastSeen >= settings_.idleTimeout;
      const bool unfinished = !s.established && now - s.created >= settings_.halfOpenTimeout;
      if (!idle && !unfinished) {
        ++it;
        continue;
      }
      if (s.innerAddress) {
        auto route = routes_.find(*s.innerAddress);
        if (route != routes_.end() && route->second == it->second) routes_.erase(route);
      }
      if (unfinished) slots_.Remove(s.id);
      LogEnd(s, idle ? "idle" : "handshake not finished");
      it = sessions_.erase(it);
    }
  }

  static void LogEnd(const Session& s, std::string_view why) {
    base::Logf("session {} ended ({}), endpoint {}", s.id, why, s.Endpoint().String());
  }

  // ---- TUN side ----

  // Buffers for one batch from the TUN device; each thread that forwards
  // from the device owns a set.
  struct TunBatch {
    static constexpr size_t kSlot = protocol::HeaderSize + crypto::NonceSize + kMaxInnerPacket + crypto::TagSize;
    std::vector<uint8_t> storage = std::vector<uint8_t>(kBatch * kSlot);
    std::array<size_t, kBatch> lengths{};
    std::array<std::shared_ptr<Session>, kBatch> targets;
    std::unique_ptr<base::UdpSendBatch> send;
    uint8_t* slot(size_t i) { return storage.data() + i * kSlot; }
  };

  void TunLoop() {
    TunBatch batch;
    batch.send = std::make_unique<base::UdpSendBatch>(*socket_);
    for (;;) {
      if (auto ready = device_->WaitReadable(); !ready) {
        if (IsClosed(ready.error())) return;
        if (tunWarnLimit_.Allow(Clock::now())) base::Logf("⚠️ {}", ready.error().message());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a failing device must not spin
        continue;
      }
      std::lock_guard forwarding(forwardMu_);
      if (!ForwardAll(batch, &tunWarnLimit_)) return;
    }
  }

  // With forwardMu_ held: forwards what the device holds now, the rest of a
  // super-packet included. False once the device or the socket is closed.
  bool ForwardAll(TunBatch& b, RateLimit* warn) {
    do {
      if (!ForwardFromTun(b, Clock::time_point::min(), warn)) return false;
    } while (device_->Pending());
    return true;
  }

  // Reads what the device holds (waiting until `wait` for the first packet),
  // seals each packet for the session that owns its destination and sends
  // the batch. False once the device or the socket is closed.
  bool ForwardFromTun(TunBatch& b, base::Deadline wait, RateLimit* warn) {
    // The first read waits until `wait`; the rest take what is queued.
    base::Result<size_t> got = 0;
    size_t count = 0;
    while (count < kBatch) {
      auto n = device_->Read({b.slot(count) + kInnerOffset, kMaxInnerPacket},
                             count == 0 ? wait : base::Deadline(Clock::time_point::min()));
      if (!n) {
        if (count == 0) got = base::Fail(n.error());
        break;
      }
      b.lengths[count++] = *n;
    }
    if (count > 0) got = count;
    if (!got) {
      if (IsClosed(got.error())) return false;
      if (got.error().Has(base::kTimeoutText)) return true;  // nothing waiting
      if (warn != nullptr && warn->Allow(Clock::now())) base::Logf("⚠️ read tun: {}", got.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a failing device must not spin
      return true;
    }
    {
      std::shared_lock lock(mu_);
      for (size_t i = 0; i < count; ++i) {
        auto destination = IPv4Address({b.slot(i) + kInnerOffset, b.lengths[i]}, kIPv4DestinationOffset);
        auto route = destination ? routes_.find(*destination) : routes_.end();
        b.targets[i] = route != routes_.end() ? route->second : nullptr;
      }
    }
    b.send->Clear();
    for (size_t i = 0; i < count; ++i) {
      auto session = std::move(b.targets[i]);
      if (!session) continue;  // no client has that address (or not IPv4)
      uint8_t* out = b.slot(i);
      auto nonce = std::span<uint8_t, crypto::NonceSize>(out + protocol::HeaderSize, crypto::NonceSize);
      if (!crypto::RandomNonce(nonce) ||
          !session->cipher->Seal(nonce, {out + kInnerOffset, b.lengths[i]}, out + kInnerOffset)) {
        continue;
      }
      const size_t payload = crypto::NonceSize + b.lengths[i] + crypto::TagSize;
      protocol::WriteHeader(out, protocol::PacketTypeData, session->sendSequence.fetch_add(1) + 1, session->id,
                            static_cast<uint16_t>(payload));
      b.send->Add({out, protocol::HeaderSize + payload}, session->Endpoint());
    }
    // This one datagram cannot go (a filter, an unreachable network): skip it.
    auto sent = b.send->Send([&](size_t, const base::Error& e) {
      if (warn != nullptr && warn->Allow(Clock::now())) base::Logf("⚠️ write udp: {}", e.message());
    });
    return !sent.closed;
  }

  std::unique_ptr<base::UdpSocket> socket_;
  std::unique_ptr<tun::Manager> device_;
  const Settings settings_;

  mutable std::shared_mutex mu_;  // guards sessions_ and routes_; written by the UDP thread only
  std::unordered_map<uint32_t, std::shared_ptr<Session>> sessions_;
  std::unordered_map<uint32_t, std::shared_ptr<Session>> routes_;  // client tunnel address -> session
  HandshakeSlots slots_{settings_.maxHalfOpenPerAddress, settings_.maxHalfOpen,
                        settings_.maxHellosPerAddressPerSecond};  // UDP thread: half-open sessions
  size_t gaveWay_ = 0;                                            // UDP thread, since the last report
  size_t refused_ = 0;                                            // UDP thread, since the last report
  std::vector<std::span<const uint8_t>> toTun_;                   // UDP thread: opened packets of one batch
  // Held by the thread that reads the device and sends what it read: two
  // threads at it would mix the packets of one super-packet on the wire, and
  // TCP reads reordering as loss.
  std::mutex forwardMu_;

  RateLimit errorLimit_;        // UDP thread
  RateLimit udpWarnLimit_{10};  // UDP thread
  RateLimit loadReport_{1};     // UDP thread
  RateLimit tunWarnLimit_{10};  // TUN thread
  std::jthread udpThread_, tunThread_;
};

Server::Server(std::unique_ptr<base::UdpSocket> socket, std::unique_ptr<tun::Manager> device, Settings settings)
    : impl_(std::make_unique<Impl>(std::move(socket), std::move(device), settings)) {}

Server::~Server() { Stop(); }

void Server::Start() { impl_->Start(); }

void Server::Stop() { impl_->Stop(); }

size_t Server::SessionCount() const { return impl_->SessionCount(); }

}  // namespace server
