#include "server/sessions.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/random.h"
#include "crypto/x25519.h"
#include "protocol/byte_order.h"

namespace server {
namespace {

constexpr size_t kIPv4HeaderSize = 20;
constexpr size_t kIPv4SourceOffset = 12;
constexpr std::string_view kUnknownSession = "unknown session";

std::optional<uint32_t> IPv4Source(std::span<const uint8_t> packet) {
  if (packet.size() < kIPv4HeaderSize || packet[0] >> 4 != 4) return std::nullopt;
  return protocol::GetU32(packet.data() + kIPv4SourceOffset);
}

void LogEnd(const Session& s, std::string_view why) {
  base::Logf("session {} ended ({}), endpoint {}", s.id, why, s.Endpoint().String());
}

}  // namespace

base::Result<KeyAgreement> X25519Agreement(std::span<const uint8_t, 32> clientPublic) {
  auto privateKey = crypto::GeneratePrivateKey();
  if (!privateKey) return base::Fail(privateKey.error());
  KeyAgreement out{};
  auto publicKey = crypto::PublicKey(*privateKey);
  auto secret = crypto::SharedSecret(*privateKey, clientPublic);
  crypto::Wipe(*privateKey);
  if (!publicKey) return base::Fail(publicKey.error());
  // A low-order client key would make a secret that everyone knows.
  if (!secret) return base::Fail(kUnusableClientKey);
  out.publicKey = *publicKey;
  out.secret = *secret;
  crypto::Wipe(*secret);
  return out;
}

bool RateLimit::Allow(Clock::time_point now) {
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    used_ = 0;
  }
  return used_++ < perSecond_;
}

SessionTable::SessionTable(Settings settings, Send send, Agree agree)
    : settings_(settings),
      send_(std::move(send)),
      agree_(std::move(agree)),
      slots_(settings.maxHalfOpenPerAddress, settings.maxHalfOpen, settings.maxHellosPerAddressPerSecond),
      errorLimit_(settings.errorPacketsPerSecond) {}

std::optional<std::span<const uint8_t>> SessionTable::Receive(std::span<uint8_t> datagram, const base::UdpAddr& from,
                                                              Clock::time_point now) {
  auto packet = protocol::ParsePacket(datagram);
  if (!packet) return std::nullopt;  // not ours: stay quiet, it costs nothing
  switch (packet->Type) {
    case protocol::PacketTypeHandshake:
      HandleHandshake(*packet, from, now);
      break;
    case protocol::PacketTypeData:
      return HandleData(*packet, from, datagram.subspan(protocol::HeaderSize), now);
    case protocol::PacketTypeKeepalive:
      HandleKeepalive(*packet, from, now);
      break;
    default:
      break;
  }
  return std::nullopt;
}

void SessionTable::Tick(Clock::time_point now) {
  Sweep(now);
  SendKeepalives(now);
  ReportHandshakeLoad(now);
}

void SessionTable::Route(std::span<const std::optional<uint32_t>> destinations,
                         std::span<std::shared_ptr<Session>> out) const {
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < destinations.size() && i < out.size(); ++i) {
    auto route = destinations[i] ? routes_.find(*destinations[i]) : routes_.end();
    out[i] = route != routes_.end() ? route->second : nullptr;
  }
}

size_t SessionTable::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void SessionTable::Clear(std::string_view why) {
  std::unique_lock lock(mu_);
  for (auto& [id, session] : sessions_) LogEnd(*session, why);
  sessions_.clear();
  routes_.clear();
  slots_ =
      HandshakeSlots(settings_.maxHalfOpenPerAddress, settings_.maxHalfOpen, settings_.maxHellosPerAddressPerSecond);
}

bool SessionTable::AddEstablished(uint32_t id, std::span<const uint8_t, crypto::KeySize> key,
                                  const base::UdpAddr& endpoint, Clock::time_point now) {
  if (id == 0 || sessions_.contains(id)) return false;
  auto session = std::make_shared<Session>(id, std::make_unique<const crypto::Cipher>(key));
  session->SetEndpoint(endpoint);
  session->created = now;
  session->lastSeen = now;
  session->lastSentOut = now;
  session->established = true;
  std::unique_lock lock(mu_);
  sessions_.emplace(id, std::move(session));
  return true;
}

void SessionTable::HandleHandshake(const protocol::Packet& packet, const base::UdpAddr& from, Clock::time_point now) {
  auto message = protocol::ParseHandshakePayload(packet.Payload);
  if (!message) return;
  if (packet.SessionID == 0 && message->Type == protocol::HandshakeTypeClientHello) {
    HandleClientHello(packet.Payload, *message, from, now);
    return;
  }
  if (message->Type != protocol::HandshakeTypeClientFinish) return;
  auto session = Find(packet.SessionID);
  if (!session) {
    SendUnknownSession(packet.SessionID, from, now);
    return;
  }
  // Unauthenticated: it may finish a handshake but not move the session.
  if (session->Endpoint() == from) MarkEstablished(*session, now);
}

void SessionTable::HandleClientHello(const std::vector<uint8_t>& raw, const protocol::HandshakePayload& hello,
                                     const base::UdpAddr& from, Clock::time_point now) {
  // A retransmission gets the answer it would have got, not a second
  // session. (Read without the lock: this thread is the only writer.)
  for (const auto& [id, s] : sessions_) {
    if (!s->established && s->hello == raw && s->Endpoint() == from && now - s->created < settings_.halfOpenTimeout) {
      (void)send_(s->answer, from);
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

  auto agreed = agree_(std::span<const uint8_t, 32>(hello.PublicKey));
  if (!agreed) {
    if (agreed.error().message() != kUnusableClientKey) {
      base::Logf("⚠️ handshake from {} failed: {}", from.String(), agreed.error().message());
    } else if (warnLimit_.Allow(now)) {
      base::Logf("⚠️ handshake from {} refused: {}", from.String(), kUnusableClientKey);
    }
    return;
  }
  auto cipher = std::make_unique<const crypto::Cipher>(std::span<const uint8_t, crypto::KeySize>(agreed->secret));
  crypto::Wipe(agreed->secret);

  auto id = NewSessionID();
  if (!id) {
    base::Logf("⚠️ handshake from {} failed: {}", from.String(), id.error().message());
    return;
  }
  auto reply = protocol::NewServerHello(agreed->publicKey);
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
  if (auto st = send_(session->answer, from); !st) base::Logf("⚠️ session {}: {}", *id, st.error().message());
}

std::optional<std::span<const uint8_t>> SessionTable::HandleData(const protocol::Packet& packet,
                                                                 const base::UdpAddr& from, std::span<uint8_t> room,
                                                                 Clock::time_point now) {
  auto session = Find(packet.SessionID);
  if (!session) {
    SendUnknownSession(packet.SessionID, from, now);
    return std::nullopt;
  }
  std::span<const uint8_t> sealed(packet.Payload);
  if (sealed.size() < crypto::SealOverhead || room.size() < sealed.size()) return std::nullopt;
  if (!session->window.Check(packet.Sequence)) return std::nullopt;  // seen before, or too old: a copy
  // The plaintext lands where it lay in the datagram, right behind the nonce.
  auto nonce = std::span<const uint8_t, crypto::NonceSize>(sealed.data(), crypto::NonceSize);
  if (auto st = session->cipher->Open(nonce, sealed.subspan(crypto::NonceSize), room.data() + crypto::NonceSize); !st) {
    if (warnLimit_.Allow(now)) {
      base::Logf("⚠️ session {}: dropped a packet from {}: {}", session->id, from.String(), st.error().message());
    }
    return std::nullopt;
  }
  std::span<const uint8_t> inner = room.subspan(crypto::NonceSize, sealed.size() - crypto::SealOverhead);
  if (!session->window.Update(packet.Sequence)) return std::nullopt;

  // Authentic and new: the sender is where this session's replies go from now on.
  session->lastSeen = now;
  session->lastDataIn = now;
  MarkEstablished(*session, now);
  if (session->Endpoint() != from) {
    session->SetEndpoint(from);
    base::Logf("session {} moved, endpoint {}", session->id, from.String());
  }
  if (auto source = IPv4Source(inner); source && source != session->innerAddress) {
    std::unique_lock lock(mu_);
    if (session->innerAddress) {
      auto old = routes_.find(*session->innerAddress);
      if (old != routes_.end() && old->second == session) routes_.erase(old);
    }
    routes_[*source] = session;  // the latest sender of an address gets its traffic
    session->innerAddress = source;
  }
  if (inner.empty()) return std::nullopt;
  return inner;
}

void SessionTable::HandleKeepalive(const protocol::Packet& packet, const base::UdpAddr& from, Clock::time_point now) {
  auto session = Find(packet.SessionID);
  if (!session) {
    SendUnknownSession(packet.SessionID, from, now);
    return;
  }
  // A keepalive carries no proof of the key: it refreshes, never moves.
  if (session->Endpoint() == from) session->lastSeen = now;
}

void SessionTable::MarkEstablished(Session& session, Clock::time_point now) {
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
void SessionTable::EndQuietly(uint32_t id) {
  std::unique_lock lock(mu_);
  sessions_.erase(id);  // never established, so never routed
}

// At most one line a second while ClientHellos push each other out.
void SessionTable::ReportHandshakeLoad(Clock::time_point now) {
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
void SessionTable::SendKeepalives(Clock::time_point now) {
  for (const auto& [id, session] : sessions_) {
    Session& s = *session;
    if (!s.established) continue;
    const uint32_t sent = s.sendSequence.load(std::memory_order_relaxed);
    if (sent != s.seenSendSequence) {
      s.seenSendSequence = sent;
      s.lastSentOut = now;
    }
    if (s.lastDataIn <= s.lastSentOut || now - s.lastSentOut < settings_.keepaliveAfter) continue;
    if (auto datagram = protocol::NewKeepalivePacket(s.id).Serialize()) (void)send_(*datagram, s.Endpoint());
    s.lastSentOut = now;
  }
}

void SessionTable::SendUnknownSession(uint32_t sessionID, const base::UdpAddr& to, Clock::time_point now) {
  if (!errorLimit_.Allow(now)) return;
  auto error = protocol::NewErrorPacket(sessionID, kUnknownSession);
  if (auto datagram = error.Serialize()) (void)send_(*datagram, to);
}

std::shared_ptr<Session> SessionTable::Find(uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Random, non-zero and not in use; unpredictable so that a stranger cannot
// guess another client's session.
base::Result<uint32_t> SessionTable::NewSessionID() const {
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint32_t id = 0;
    if (auto st = base::FillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&id), sizeof id)); !st) {
      return base::Fail(st.error());
    }
    if (id != 0 && !sessions_.contains(id)) return id;
  }
  return base::Fail("no free session ID");
}

void SessionTable::Sweep(Clock::time_point now) {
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

}  // namespace server
