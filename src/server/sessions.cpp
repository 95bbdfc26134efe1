#include "server/sessions.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/byte_order.h"
#include "base/log.h"
#include "base/random.h"
#include "crypto/x25519.h"
#include "datapath/datapath.h"
#include "protocol/ipv4.h"

namespace server {
namespace {

constexpr std::string_view kUnknownSession = "unknown session";
// A session that owns an address and carried data this recently may grow
// its replay record into the memory kept for such sessions.
constexpr auto kRecentlyUseful = std::chrono::minutes(1);

// The tunnel address an opened packet comes from; nothing for one that is
// not IPv4.
std::optional<uint32_t> IPv4Source(std::span<const uint8_t> packet) {
  auto header = protocol::ReadIPv4Header(packet);
  if (!header) return std::nullopt;
  return header->Source;
}

// A probe's echo request: IPv4 without options, ICMP echo, the token as its data.
constexpr size_t kIcmpHeaderSize = 8;
constexpr size_t kProbeTokenSize = std::tuple_size_v<decltype(Session::Probe::token)>;
constexpr size_t kProbeSize = protocol::IPv4HeaderSize + kIcmpHeaderSize + kProbeTokenSize;
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint16_t kProbeIdentifier = 0x4b50;

uint16_t InternetChecksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += uint32_t{data[i]} << 8 | data[i + 1];
  if (data.size() % 2 != 0) sum += uint32_t{data.back()} << 8;
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::array<uint8_t, kProbeSize> EchoRequest(uint32_t from, uint32_t to, std::span<const uint8_t> token) {
  std::array<uint8_t, kProbeSize> p{};
  p[protocol::IPv4VersionOffset] = static_cast<uint8_t>(protocol::IPv4Version << 4 | protocol::IPv4HeaderSize / 4);
  base::PutU16(&p[protocol::IPv4TotalLengthOffset], static_cast<uint16_t>(kProbeSize));
  p[protocol::IPv4TtlOffset] = 64;
  p[protocol::IPv4ProtocolOffset] = kProtocolIcmp;
  base::PutU32(&p[protocol::IPv4SourceOffset], from);
  base::PutU32(&p[protocol::IPv4DestinationOffset], to);
  base::PutU16(&p[protocol::IPv4ChecksumOffset], InternetChecksum(std::span(p).first(protocol::IPv4HeaderSize)));
  uint8_t* icmp = &p[protocol::IPv4HeaderSize];
  icmp[0] = kEchoRequest;
  base::PutU16(&icmp[4], kProbeIdentifier);
  std::copy(token.begin(), token.end(), icmp + kIcmpHeaderSize);
  base::PutU16(&icmp[2], InternetChecksum(std::span(p).subspan(protocol::IPv4HeaderSize)));
  return p;
}

// Whether `inner`, opened under the session's key, is its host's answer to `probe`.
bool AnswersProbe(std::span<const uint8_t> inner, const Session& s, uint32_t server,
                  const std::optional<Session::Probe>& probe) {
  if (!probe || !s.innerAddress || inner.size() != kProbeSize) return false;
  auto ip = protocol::ReadIPv4Header(inner);
  if (!ip || ip->HeaderLength != protocol::IPv4HeaderSize) return false;  // no options: as the request went
  const uint8_t* icmp = inner.data() + protocol::IPv4HeaderSize;
  return ip->Protocol == kProtocolIcmp && ip->Source == *s.innerAddress && ip->Destination == server &&
         icmp[0] == kEchoReply && icmp[1] == 0 && base::GetU16(&icmp[4]) == kProbeIdentifier &&
         std::equal(probe->token.begin(), probe->token.end(), icmp + kIcmpHeaderSize);
}

void LogEnd(const Session& s, std::string_view why) {
  base::Logf("session {} ended ({}), endpoint {}", s.id, why, s.Endpoint().String());
}

std::array<uint8_t, 17> AddressOf(const base::UdpAddr& a) {
  std::array<uint8_t, 17> key{};
  key[0] = a.v6 ? 6 : 4;
  std::copy(a.ip.begin(), a.ip.end(), key.begin() + 1);
  return key;
}

bool SameAddress(const base::UdpAddr& a, const base::UdpAddr& b) { return a.v6 == b.v6 && a.ip == b.ip; }

// The network an address is in as far as counting goes: an IPv4 /24, an
// IPv6 /64 (what one subscriber is usually given, so one host has many
// addresses of it).
std::array<uint8_t, 17> PrefixOf(const base::UdpAddr& a) {
  std::array<uint8_t, 17> key{};
  key[0] = a.v6 ? 6 : 4;
  std::copy_n(a.ip.begin(), a.v6 ? 8 : 3, key.begin() + 1);
  return key;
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
  if (!secret) return base::Fail(base::Error(kUnusableClientKey, base::ErrorKind::Invalid));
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
      slots_(settings.maxHalfOpenPerAddress, settings.maxHalfOpen, settings.maxHalfOpenPerPrefix),
      budget_({.perAddress = settings.maxHellosPerAddressPerSecond,
               .perPrefix = settings.maxHellosPerPrefixPerSecond,
               .perSecond = settings.maxHellosPerSecond}),
      probeSlots_(1, kProbeSize),
      errorLimit_(settings.errorPacketsPerSecond) {}

std::optional<std::span<const uint8_t>> SessionTable::Receive(std::span<uint8_t> datagram, const base::UdpAddr& from,
                                                              Clock::time_point now) {
  auto packet = protocol::ParseView(datagram);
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
  ReportDrops();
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

size_t NonceMemoryWorstCase(const Settings& settings) {
  const size_t full = (settings.maxSessions + settings.maxHalfOpen) * NonceHistory::kFullBytes;
  return std::max(NonceMemoryFloor(settings), std::min(settings.maxNonceMemory, full));
}

size_t NonceMemoryFloor(const Settings& settings) {
  return (settings.maxSessions + settings.maxHalfOpen) * NonceHistory::kFirstBytes;
}

// Whether the session's record may grow now. The first records of all
// sessions are kept aside; what is left is shared, its last quarter only
// for sessions that carry traffic: sessions that carry nothing cannot take
// the memory from those that do.
NonceHistory::Growth SessionTable::NonceGrowth(const Session& session, Clock::time_point now) const {
  const size_t extra = session.nonces.GrowthBytes();
  if (extra == 0 || session.nonces.MemoryBytes() == 0) return NonceHistory::Growth::kAllowed;
  const size_t floor = NonceMemoryFloor(settings_);
  const size_t shared = settings_.maxNonceMemory > floor ? settings_.maxNonceMemory - floor : 0;
  const bool useful = session.innerAddress && now - session.lastDataIn < kRecentlyUseful;
  const size_t limit = useful ? shared : shared - shared / 4;
  const size_t grown = nonceBytes_ - nonceRecords_ * NonceHistory::kFirstBytes;
  return grown + extra <= limit ? NonceHistory::Growth::kAllowed : NonceHistory::Growth::kHeld;
}

void SessionTable::Clear(std::string_view why) {
  std::unique_lock lock(mu_);
  for (auto& [id, session] : sessions_) LogEnd(*session, why);
  sessions_.clear();
  routes_.clear();
  slots_ = HandshakeSlots(settings_.maxHalfOpenPerAddress, settings_.maxHalfOpen, settings_.maxHalfOpenPerPrefix);
  perAddress_.clear();
  perPrefix_.clear();
  unused_.clear();
  established_ = 0;
  nonceBytes_ = 0;
  nonceRecords_ = 0;
}

bool SessionTable::AddEstablished(uint32_t id, std::span<const uint8_t, crypto::KeySize> key,
                                  const base::UdpAddr& endpoint, Clock::time_point now) {
  if (id == 0 || sessions_.contains(id)) return false;
  auto session = std::make_shared<Session>(id, std::make_unique<const crypto::Cipher>(key));
  session->SetEndpoint(endpoint);
  session->handshakeEndpoint = endpoint;
  session->serial = nextSerial_++;
  session->created = now;
  session->lastSeen = now;
  session->lastSentOut = now;
  session->lastFromEndpoint = now;
  session->established = true;
  ++established_;
  Count(endpoint, +1);
  unused_.emplace(session->serial, id);
  std::unique_lock lock(mu_);
  sessions_.emplace(id, std::move(session));
  return true;
}

void SessionTable::HandleHandshake(const protocol::PacketView& packet, const base::UdpAddr& from,
                                   Clock::time_point now) {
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
  // Unauthenticated: it may finish a handshake but not move the session,
  // nor push another session out of a full table.
  if (session->Endpoint() == from) MarkEstablished(*session, now, Room::kOnlyIfFree);
}

void SessionTable::HandleClientHello(std::span<const uint8_t> raw, const protocol::HandshakePayload& hello,
                                     const base::UdpAddr& from, Clock::time_point now) {
  // Every answer counts, a resent one too: each is a datagram to an
  // address nobody has proven to own.
  if (!budget_.Admit(from, now)) {
    ++refused_;
    ++totals_.refused;
    ReportHandshakeLoad(now);
    return;
  }
  // A retransmission gets the answer it would have got, not a second
  // session. (Read without the lock: this thread is the only writer.)
  for (const auto& [id, s] : sessions_) {
    if (!s->established && std::ranges::equal(s->hello, raw) && s->Endpoint() == from &&
        now - s->created < settings_.halfOpenTimeout) {
      (void)send_(s->answer, from);
      return;
    }
  }
  const auto trust = budget_.Trusted(from, now) ? HandshakeSlots::Trust::kTrusted : HandshakeSlots::Trust::kUntrusted;
  if (!MakeRoomFor(from, trust)) {
    // Unanswered: it cost no key agreement, so it spends nobody's budget.
    budget_.Refund(now);
    ++refused_;
    ++totals_.refused;
    ReportHandshakeLoad(now);
    return;
  }

  auto agreed = agree_(std::span<const uint8_t, 32>(hello.PublicKey));
  if (!agreed) {
    if (!agreed.error().Is(base::ErrorKind::Invalid)) {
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
  session->handshakeEndpoint = from;
  session->serial = nextSerial_++;
  session->hello.assign(raw.begin(), raw.end());
  session->answer = std::move(*answer);
  session->created = now;
  session->lastSeen = now;
  session->lastFromEndpoint = now;
  {
    std::unique_lock lock(mu_);
    sessions_.emplace(*id, session);
  }
  Count(from, +1);
  unused_.emplace(session->serial, *id);
  slots_.Add(*id, from, trust);
  ReportHandshakeLoad(now);
  if (auto st = send_(session->answer, from); !st) base::Logf("⚠️ session {}: {}", *id, st.error().message());
}

// Room for one more half-open session from `from`, or false. Those that
// give way are sessions that never carried data: the oldest half-open
// handshake of the address or of all (see handshake_slots.h), then, where
// the address or its prefix is still full, its oldest session without data.
// A session that carries traffic is never pushed out by a ClientHello; a
// full table makes room only once the handshake is finished (see
// MarkEstablished).
bool SessionTable::MakeRoomFor(const base::UdpAddr& from, HandshakeSlots::Trust trust) {
  for (uint32_t id : slots_.MakeRoom(from, trust)) {
    End(id, {}, /*quietly=*/true);
    ++gaveWay_;
    ++totals_.gaveWay;
  }
  if (!slots_.HasRoom(from)) return false;
  auto giveWay = [&](Scope scope) {
    auto oldest = OldestUnused(from, scope);
    if (!oldest) return false;
    const bool halfOpen = !oldest->established;
    End(oldest->id, "gave way to a new handshake", halfOpen);
    gaveWay_ += halfOpen;
    ++totals_.gaveWay;
    return true;
  };
  auto here = perAddress_.find(AddressOf(from));
  if (here != perAddress_.end() && here->second >= settings_.maxSessionsPerAddress && !giveWay(Scope::kAddress))
    return false;
  auto near = perPrefix_.find(PrefixOf(from));
  if (near != perPrefix_.end() && near->second >= settings_.maxSessionsPerPrefix && !giveWay(Scope::kPrefix))
    return false;
  return true;
}

// The oldest session that never carried data of the address of `at`, or of
// its prefix. At most maxSessions to look through, and only while an
// address or a prefix is full.
std::shared_ptr<Session> SessionTable::OldestUnused(const base::UdpAddr& at, Scope scope) const {
  for (const auto& [serial, id] : unused_) {
    auto session = sessions_.find(id);
    if (session == sessions_.end()) continue;
    const base::UdpAddr endpoint = session->second->Endpoint();
    if (scope == Scope::kPrefix ? PrefixOf(endpoint) == PrefixOf(at) : SameAddress(endpoint, at)) {
      return session->second;
    }
  }
  return nullptr;
}

// The established session that gives way when the table is full: of the
// prefix that holds the most, the one whose data is oldest (never carried
// any first). A flood from a few networks pushes out its own sessions; a
// client elsewhere gets in. One pass over the table, only while it is full.
std::shared_ptr<Session> SessionTable::LeastUseful() const {
  std::map<std::array<uint8_t, 17>, size_t> established;
  for (const auto& [id, s] : sessions_) {
    if (s->established) ++established[PrefixOf(s->Endpoint())];
  }
  auto most = std::ranges::max_element(established, {}, [](const auto& entry) { return entry.second; });
  if (most == established.end()) return nullptr;
  // Of every prefix that holds the most (not the first of them in key
  // order), the session that carried data longest ago, or never.
  std::shared_ptr<Session> least;
  for (const auto& [id, s] : sessions_) {
    if (!s->established || established[PrefixOf(s->Endpoint())] != most->second) continue;
    if (!least || s->lastDataIn < least->lastDataIn) least = s;
  }
  return least;
}

void SessionTable::Count(const base::UdpAddr& endpoint, int change) {
  auto apply = [&](auto& counts, const std::array<uint8_t, 17>& key) {
    if (change > 0) {
      ++counts[key];
    } else if (auto it = counts.find(key); it != counts.end() && --it->second == 0) {
      counts.erase(it);
    }
  };
  apply(perAddress_, AddressOf(endpoint));
  apply(perPrefix_, PrefixOf(endpoint));
}

std::optional<std::span<const uint8_t>> SessionTable::HandleData(const protocol::PacketView& packet,
                                                                 const base::UdpAddr& from, std::span<uint8_t> room,
                                                                 Clock::time_point now) {
  auto session = Find(packet.SessionID);
  if (!session) {
    SendUnknownSession(packet.SessionID, from, now);
    return std::nullopt;
  }
  std::span<uint8_t> sealed = room.first(packet.Payload.size());
  if (sealed.size() < crypto::SealOverhead) return std::nullopt;
  // The tag covers the nonce but not the header: the nonce alone tells a
  // copy, whatever sequence number it came with. The record's memory reads
  // start now and finish while the packet opens; a copy costs an open, as
  // a forgery does.
  auto nonce = std::span<const uint8_t, crypto::NonceSize>(sealed.data(), crypto::NonceSize);
  session->nonces.Prefetch(nonce);
  // The plaintext lands where it lay in the datagram, right behind the nonce.
  auto opened = datapath::OpenInPlace(session->cipher.get(), sealed);
  if (!opened) {
    if (warnLimit_.Allow(now)) {
      base::Logf("⚠️ session {}: dropped a packet from {}: {}", session->id, from.String(),
                 opened.error().message());
    }
    return std::nullopt;
  }
  const size_t recordBefore = session->nonces.MemoryBytes();
  if (!session->nonces.Insert(nonce, NonceGrowth(*session, now))) {
    ++totals_.replayed;
    return std::nullopt;
  }
  nonceRecords_ += recordBefore == 0;
  nonceBytes_ += session->nonces.MemoryBytes() - recordBefore;
  std::span<const uint8_t> inner = *opened;
  const bool atEndpoint = session->Endpoint() == from;
  if (atEndpoint) session->lastFromEndpoint = now;

  // Authentic and new. A session sends from its own tunnel address only.
  if (auto source = IPv4Source(inner); source && source != session->innerAddress) {
    if (session->innerAddress || !ClaimAddress(session, *source, now)) {
      ++totals_.foreignSource;
      return std::nullopt;
    }
  }
  session->lastSeen = now;
  // An answer to a probe shows the client is there; it is not traffic, and
  // it is the server's own: it goes nowhere else. Nor does a session carry
  // traffic before it owns an address: its packets go nowhere useful.
  const bool answersHold =
      atEndpoint && AnswersProbe(inner, *session, settings_.serverTunnelAddress, session->holdProbe);
  const bool answersMove = !atEndpoint && session->moveProbe && session->moveProbe->to == from &&
                           AnswersProbe(inner, *session, settings_.serverTunnelAddress, session->moveProbe);
  if (!answersHold && !answersMove && session->innerAddress) {
    session->lastDataIn = now;
    if (!session->carriedData) {
      session->carriedData = true;
      unused_.erase(session->serial);
    }
  }
  MarkEstablished(*session, now, Room::kMakeRoom);
  if (!atEndpoint) Follow(*session, from, answersMove ? Reply::kProbeAnswer : Reply::kOther, now);
  // Hellos from the client's endpoint go first under load; told at most
  // once a second. Not for an endpoint it moved to: a copy of an old
  // packet can move it there.
  if (now - session->trustNoted >= std::chrono::seconds(1)) {
    session->trustNoted = now;
    if (const base::UdpAddr at = session->Endpoint(); at == session->handshakeEndpoint) {
      budget_.NoteAuthenticated(at, now);
    }
  }
  if (answersHold || answersMove) return std::nullopt;
  if (inner.empty()) return std::nullopt;
  return inner;
}

// The first IPv4 source of a session becomes its own, unless a live session
// owns it. A newer session takes an address over from an older one
//  - at once from the older one's handshake endpoint: the client
//    re-handshaking over its own socket (a sender elsewhere never sees the
//    ServerHello sent there, so it cannot finish a handshake in its name);
//  - from another port of the older one's IP address once the older one is
//    shown gone: probed at its endpoint, it answered nothing for goneAfter.
//    The client reconnecting with a new socket. Sharing the IP address alone
//    gives nothing: a host behind the same address translation is a
//    neighbour, and a client that is still there answers the probe;
//  - otherwise once the older one has heard nothing from its client for
//    addressHold (no data, not even a keepalive), so a client that is still
//    there keeps its address.
bool SessionTable::ClaimAddress(const std::shared_ptr<Session>& session, uint32_t address, Clock::time_point now) {
  if (settings_.tunnelPrefix > 0) {
    // Only the network's host addresses, and never the server's own.
    const int hostBits = 32 - std::min(settings_.tunnelPrefix, 32);
    const uint32_t mask = hostBits >= 32 ? 0 : ~uint32_t{0} << hostBits;
    const uint32_t host = address & ~mask;
    if ((address & mask) != (settings_.tunnelNetwork & mask) || address == settings_.serverTunnelAddress) return false;
    if (hostBits >= 2 && (host == 0 || host == ~mask)) return false;
  }
  auto owner = routes_.find(address);
  if (owner != routes_.end()) {
    const auto& held = owner->second;
    if (held->serial > session->serial) return false;
    const base::UdpAddr claimAt = session->Endpoint();
    const bool claimInPlace = claimAt == session->handshakeEndpoint;
    const bool sameSocket = claimInPlace && claimAt == held->handshakeEndpoint;
    const bool silent = now - held->lastSeen >= settings_.addressHold;
    if (!sameSocket && !silent && !(claimInPlace && SameAddress(claimAt, held->Endpoint()) && ShownGone(*held, now))) {
      return false;
    }
    End(held->id, "replaced by a newer session");
  }
  std::unique_lock lock(mu_);
  routes_[address] = session;
  session->innerAddress = address;
  return true;
}

// Whether a probe of `held` went unanswered for goneAfter; asks one when
// none is out. At most one probe's datagrams a second, whatever the claims:
// they cannot make the server send much. An unanswered probe goes again
// each second (one lost answer does not make a client gone); an answered
// one is followed by a new one a second later.
bool SessionTable::ShownGone(Session& held, Clock::time_point now) {
  auto& probe = held.holdProbe;
  const bool pending = probe && held.lastSeen < probe->sentAt && now - probe->sentAt < settings_.addressHold;
  if (pending && now - probe->sentAt >= settings_.goneAfter) return true;
  if (probe && now - probe->lastSent < std::chrono::seconds(1)) return false;
  if (!pending) probe = Session::Probe{.to = held.Endpoint(), .sentAt = now};
  SendProbe(held, *probe, now);
  return false;
}

// A packet of the session opened from elsewhere than its endpoint. The
// client may have moved, or it is a copy of an old packet that the nonce
// record no longer holds (random nonces have no order to tell its age by):
// the session follows only once the old endpoint has gone quiet and the
// client has answered a probe sent to the new one.
void SessionTable::Follow(Session& session, const base::UdpAddr& from, Reply reply, Clock::time_point now) {
  if (now - session.lastFromEndpoint < settings_.moveAfterQuiet) return;
  auto& probe = session.moveProbe;
  if (reply == Reply::kProbeAnswer && now - probe->sentAt <= settings_.moveProbeWithin) {
    Move(session, from);
    session.lastFromEndpoint = now;
    probe.reset();
    base::Logf("session {} moved, endpoint {}", session.id, from.String());
    return;
  }
  // One probe out at a time, and at most one a second: copies from many
  // places cannot make the server send much.
  if (probe && now - probe->sentAt < (probe->to == from ? settings_.moveProbeWithin : std::chrono::seconds(1))) return;
  probe = Session::Probe{.to = from, .sentAt = now};
  SendProbe(session, *probe, now);
}

// Sends `probe`; a new one gets its token first.
void SessionTable::SendProbe(Session& session, Session::Probe& probe, Clock::time_point now) {
  if (probe.lastSent == Clock::time_point{} && !base::FillRandom(probe.token)) {
    // Still new: no copy of an old packet holds it, and only the key's
    // holder can seal an answer.
    base::PutU64(probe.token.data(), static_cast<uint64_t>(now.time_since_epoch().count()));
  }
  probe.lastSent = now;
  const base::UdpAddr to = probe.to;
  if (auto keepalive = protocol::NewKeepalivePacket(session.id).Serialize()) (void)send_(*keepalive, to);
  // Without a tunnel address on either side there is nothing to echo: the
  // probe then goes unanswered.
  if (session.innerAddress && settings_.serverTunnelAddress != 0) {
    const auto request = EchoRequest(settings_.serverTunnelAddress, *session.innerAddress, probe.token);
    probeSlots_.Clear();
    std::ranges::copy(request, probeSlots_.Room().begin());
    probeSlots_.Add(request.size());
    if (auto sealed = probeSlots_.Seal(0, *session.cipher, session.id, session.numbering)) (void)send_(*sealed, to);
  }
}

void SessionTable::Move(Session& session, const base::UdpAddr& to) {
  Count(session.Endpoint(), -1);
  Count(to, +1);
  session.SetEndpoint(to);
}

void SessionTable::HandleKeepalive(const protocol::PacketView& packet, const base::UdpAddr& from,
                                   Clock::time_point now) {
  auto session = Find(packet.SessionID);
  if (!session) {
    SendUnknownSession(packet.SessionID, from, now);
    return;
  }
  // A keepalive carries no proof of the key: it refreshes, never moves.
  if (session->Endpoint() == from) session->lastSeen = now;
}

void SessionTable::MarkEstablished(Session& session, Clock::time_point now, Room room) {
  if (session.established) return;
  // A finished handshake gets a place in a full table: the least useful
  // session gives way rather than the newcomer being turned away. Only for
  // a packet its key sealed: an unsealed ClientFinish leaves it half-open
  // until its first data.
  if (established_ >= settings_.maxSessions) Sweep(now);
  if (!sessions_.contains(session.id)) return;  // it expired meanwhile
  if (established_ >= settings_.maxSessions && room == Room::kOnlyIfFree) return;
  while (established_ >= settings_.maxSessions) {
    auto least = LeastUseful();
    if (!least) break;
    End(least->id, "gave way to a new session");
    ++totals_.gaveWay;
  }
  session.established = true;
  ++established_;
  session.lastSeen = now;
  session.lastSentOut = now;
  slots_.Remove(session.id);
  // Logged only now: a flood of ClientHellos must not write a line each.
  base::Logf("session {} started, endpoint {}", session.id, session.Endpoint().String());
}

void SessionTable::End(uint32_t id, std::string_view why, bool quietly) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  std::shared_ptr<Session> session = it->second;
  if (!quietly) LogEnd(*session, why);
  slots_.Remove(id);
  unused_.erase(session->serial);
  Count(session->Endpoint(), -1);
  established_ -= session->established;
  nonceBytes_ -= session->nonces.MemoryBytes();
  nonceRecords_ -= session->nonces.MemoryBytes() != 0;
  std::unique_lock lock(mu_);
  if (session->innerAddress) {
    auto route = routes_.find(*session->innerAddress);
    if (route != routes_.end() && route->second == session) routes_.erase(route);
  }
  sessions_.erase(it);
}

// At most one line a second, and only when something was dropped.
void SessionTable::ReportDrops() {
  const uint64_t replayed = totals_.replayed - reported_.replayed;
  const uint64_t foreign = totals_.foreignSource - reported_.foreignSource;
  if (replayed == 0 && foreign == 0) return;
  base::Logf("⚠️ data dropped: {} replayed, {} from a tunnel address not the session's own", replayed, foreign);
  reported_ = totals_;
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
    const uint32_t sent = s.numbering.Last();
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
  std::vector<std::pair<uint32_t, std::string_view>> expired;
  for (const auto& [id, session] : sessions_) {
    const Session& s = *session;
    if (s.established && now - s.lastSeen >= settings_.idleTimeout) expired.emplace_back(id, "idle");
    if (!s.established && now - s.created >= settings_.halfOpenTimeout) {
      expired.emplace_back(id, "handshake not finished");
    }
  }
  for (const auto& [id, why] : expired) End(id, why);
}

}  // namespace server
