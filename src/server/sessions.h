// The server's session table and what it does with each datagram a client
// sends: handshakes, data, keepalives, and the answers they get.
//
// It owns no socket and no thread: the server's UDP thread hands it each
// datagram with the time, and gets back the opened IP packet for the TUN
// device; whatever it answers goes out through the `Send` it was built
// with. That keeps it deterministic under a given clock, so tests and the
// fuzz target drive it datagram by datagram.
//
// Threads: one thread (the server's UDP thread) calls everything but Route
// and Size, which any thread may call. mu_ guards sessions_ and routes_;
// only the receiving thread changes them (under the exclusive lock), so it
// may read them without the lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/udp.h"
#include "crypto/manager.h"
#include "crypto/x25519.h"
#include "datapath/datapath.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"
#include "server/handshake_budget.h"
#include "server/handshake_slots.h"
#include "server/nonce_history.h"

namespace server {

using base::Clock;

struct Settings {
  // Sessions whose handshake is finished. A further one takes the place of
  // the least recently used session of the prefix (see below) that holds
  // the most, so the table cannot be filled against a newcomer.
  size_t maxSessions = 256;
  // Sessions whose client has not finished the handshake, beside those.
  size_t maxHalfOpen = 64;
  // Half-open handshakes one source address may hold; a further ClientHello
  // from it makes its oldest give way, as a full table makes the oldest of
  // all give way.
  size_t maxHalfOpenPerAddress = 4;
  // The same for one prefix (an IPv4 /24, an IPv6 /64). Half-open
  // handshakes of endpoints that carried data lately never give way to
  // others (see handshake_slots.h).
  size_t maxHalfOpenPerPrefix = 16;
  // Live sessions one source address may hold, so that one place cannot
  // fill the table; a further one makes its oldest session that never
  // carried data (from a tunnel address of its own) give way, or is refused.
  size_t maxSessionsPerAddress = 16;
  // The same for one prefix: an IPv4 /24, an IPv6 /64.
  size_t maxSessionsPerPrefix = 64;
  // New ClientHellos answered per source address and second; more are
  // dropped before any key is computed (see handshake_budget.h).
  size_t maxHellosPerAddressPerSecond = 20;
  size_t maxHellosPerPrefixPerSecond = 80;  // and per prefix
  // ClientHellos answered per second by the whole server. One costs about
  // 0.11 ms of one core (a key pair and an agreement), so the default
  // spends at most about a tenth of a core on handshakes.
  size_t maxHellosPerSecond = 1000;
  // An established session that receives nothing for this long ends.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(180);
  // A handshake not finished by then ends. Within it, an identical
  // ClientHello from the same address is a retransmission and gets the same
  // ServerHello (the client retries five times, three seconds apart).
  std::chrono::milliseconds halfOpenTimeout = std::chrono::seconds(30);
  // The replay records of all sessions together (NonceHistory: from
  // NonceHistory::kFirstBytes a session up to kFullBytes, 1.75 MiB). Every
  // session is sure of its first record; beyond that, records grow while
  // this holds, the last quarter kept for sessions that own an address and
  // carried data in the last minute. A record held at its size forgets its
  // oldest nonces sooner.
  size_t maxNonceMemory = size_t{256} << 20;
  // How often expired sessions are looked for.
  std::chrono::milliseconds sweepInterval = std::chrono::seconds(1);
  // A thread whose socket or device keeps failing pauses before the next
  // try: not after the first failure, then failurePause, doubling up to
  // maxFailurePause (base::Backoff, as the client's pumps). Server::Stop
  // ends a pause at once.
  std::chrono::milliseconds failurePause{100};
  std::chrono::milliseconds maxFailurePause{1000};
  // The tunnel network and the server's own address in it (host byte
  // order): a session may own only a host address of that network other
  // than the server's. A prefix of 0 leaves any address open.
  uint32_t tunnelNetwork = 0;
  int tunnelPrefix = 0;
  uint32_t serverTunnelAddress = 0;
  // Answers to packets for unknown sessions, at most this many per second.
  int errorPacketsPerSecond = 20;
  // A session that has sent data and heard nothing from the server for this
  // long gets a keepalive, so a client sending one way knows the server is
  // there (clients start a new handshake after 15 s of silence).
  std::chrono::milliseconds keepaliveAfter = std::chrono::seconds(10);
  // A session follows its client to a new address only once nothing has
  // opened from the old one for this long: a copy of a packet sent from
  // elsewhere while the client talks cannot move it.
  std::chrono::milliseconds moveAfterQuiet = std::chrono::seconds(2);
  // ... and only once the client has answered, from the new address and
  // within this long, a probe sent there (see Session::Probe): a copy of an
  // old packet, older than the nonce record remembers, cannot answer it.
  std::chrono::milliseconds moveProbeWithin = std::chrono::seconds(3);
  // A session keeps its tunnel address from a newer session until it has
  // heard nothing from its client for this long; then the newer one that
  // claims the address replaces it. Longer than the 25 s between a client's
  // keepalives, so a client that is still there never loses it. Sooner for
  // the client itself coming back (see SessionTable::ClaimAddress).
  std::chrono::milliseconds addressHold = std::chrono::seconds(30);
  // A newer session from the same IP address that claims the address has
  // the older one's endpoint probed; if nothing at all comes back from it
  // for this long, its client is gone (a closed socket) and the newer one
  // takes over.
  std::chrono::milliseconds goneAfter = std::chrono::seconds(3);
};

// The most the replay records can take under `settings`: the cap, or less
// when even full records of every session fit under it.
size_t NonceMemoryWorstCase(const Settings& settings);
// What the first records of as many sessions as the settings allow take;
// the cap must hold at least that.
size_t NonceMemoryFloor(const Settings& settings);

struct Session {
  Session(uint32_t id, std::unique_ptr<const crypto::Cipher> cipher) : id(id), cipher(std::move(cipher)) {}

  const uint32_t id;
  // One session, one key; sessions come and go, so each owns its cipher
  // instead of leaving keys behind in a store that never forgets.
  const std::unique_ptr<const crypto::Cipher> cipher;
  datapath::Numbering numbering;  // of the data packets sent; the first gets 1

  base::UdpAddr Endpoint() const {
    std::lock_guard lock(endpointMu);
    return endpoint;
  }
  void SetEndpoint(const base::UdpAddr& to) {
    std::lock_guard lock(endpointMu);
    endpoint = to;
  }

  // Receiving thread only.
  std::vector<uint8_t> hello;   // the ClientHello payload, to spot retransmissions
  std::vector<uint8_t> answer;  // the ServerHello datagram, sent again for them
  uint64_t serial = 0;          // creation order
  Clock::time_point created;
  Clock::time_point lastSeen;
  bool established = false;
  bool carriedData = false;  // owned a tunnel address and carried traffic from it
  // The tunnel address this session owns: the IPv4 source of its first
  // data packet. Only it is routed here, and only it may be the source of
  // this session's packets.
  std::optional<uint32_t> innerAddress;
  // Nonces of the data packets that opened: a copy arriving again, from
  // anywhere and whatever its header says, is dropped.
  NonceHistory nonces;
  Clock::time_point lastDataIn{};        // the last data packet that opened
  Clock::time_point lastFromEndpoint{};  // the last one that opened from the current endpoint
  Clock::time_point trustNoted{};        // when the handshake budget last heard of it
  // Where the handshake came from. Only the client there got the ServerHello,
  // so only it can make a new session from there; a session moved away from
  // it is somewhere an opened packet came from, which a copy can be.
  base::UdpAddr handshakeEndpoint;
  // When the server last sent this session anything, as far as the sweep
  // can tell: the TUN side only counts numbering up.
  Clock::time_point lastSentOut{};
  uint32_t seenSendSequence = 0;
  // A question to an endpoint: is this session's client there? It gets a
  // keepalive and, sealed under the session's key, an echo request from the
  // server's tunnel address to the session's, which the client's host
  // answers through the tunnel (the client itself answers nothing, not even
  // a keepalive). Only the key's holder at that endpoint can answer, and the
  // request is new, so no copy of an old packet is an answer.
  struct Probe {
    base::UdpAddr to;
    Clock::time_point sentAt{};    // first sent
    Clock::time_point lastSent{};  // sent again while unanswered
    std::array<uint8_t, 8> token{};
  };
  std::optional<Probe> holdProbe;  // to the endpoint, while a newer session claims the address
  std::optional<Probe> moveProbe;  // to an endpoint the client may have moved to

 private:
  mutable std::mutex endpointMu;  // guards endpoint
  base::UdpAddr endpoint;
};

// At most `perSecond` events in each one-second window.
class RateLimit {
 public:
  explicit RateLimit(int perSecond) : perSecond_(perSecond) {}
  bool Allow(Clock::time_point now);

 private:
  int perSecond_;
  int used_ = 0;
  Clock::time_point windowStart_{};
};

// The server's half of the key agreement for one ClientHello.
struct KeyAgreement {
  crypto::X25519Key publicKey;  // goes back in the ServerHello
  crypto::X25519Key secret;     // keys the session; wiped once used
};
// What Agree fails with for a client key that yields no usable secret.
inline constexpr char kUnusableClientKey[] = "unusable client public key";
using Agree = std::function<base::Result<KeyAgreement>(std::span<const uint8_t, 32> clientPublic)>;
// A fresh X25519 key pair for each handshake, its private half wiped at once.
base::Result<KeyAgreement> X25519Agreement(std::span<const uint8_t, 32> clientPublic);

class SessionTable {
 public:
  // Sends one datagram to a client.
  using Send = std::function<base::Status(std::span<const uint8_t> datagram, const base::UdpAddr& to)>;

  // `agree` is X25519 but where a test or the fuzz target wants the
  // handshake's arithmetic cheap and known.
  SessionTable(Settings settings, Send send, Agree agree = X25519Agreement);

  // One datagram from `from`, received at `now`, read where it lies: a data
  // packet is opened in place, and the opened IP packet returned for the TUN
  // device points into `datagram`, so it lasts as long as the caller keeps
  // that buffer. Anything else gets its answer through Send, or nothing.
  std::optional<std::span<const uint8_t>> Receive(std::span<uint8_t> datagram, const base::UdpAddr& from,
                                                  Clock::time_point now);

  // Once per sweep interval: ends expired sessions, sends keepalives to
  // one-way sessions and reports the handshake load.
  void Tick(Clock::time_point now);

  // Any thread: for each IPv4 destination, the session that owns that
  // tunnel address (or none), under one lock for the batch.
  void Route(std::span<const std::optional<uint32_t>> destinations, std::span<std::shared_ptr<Session>> out) const;

  // Any thread: live sessions, half-open ones included (at most
  // maxSessions + maxHalfOpen).
  size_t Size() const;

  // Ends every session, saying why in the log, and frees every slot.
  void Clear(std::string_view why);

  // Receiving thread: what was turned away since the table began.
  struct Counts {
    uint64_t replayed = 0;       // data packets whose nonce the session had seen
    uint64_t foreignSource = 0;  // data packets from a tunnel address not the session's own
    uint64_t refused = 0;        // ClientHellos not answered
    uint64_t gaveWay = 0;        // sessions ended for newer ones
  };
  const Counts& Totals() const { return totals_; }
  // Receiving thread: heap bytes of the replay records of all sessions.
  size_t NonceMemory() const { return nonceBytes_; }

  // An established session whose key was agreed elsewhere, so that tests and
  // the fuzz target start from a table they know. False if the ID is taken.
  bool AddEstablished(uint32_t id, std::span<const uint8_t, crypto::KeySize> key, const base::UdpAddr& endpoint,
                      Clock::time_point now);

 private:
  void HandleHandshake(const protocol::PacketView& packet, const base::UdpAddr& from, Clock::time_point now);
  void HandleClientHello(std::span<const uint8_t> raw, const protocol::HandshakePayload& hello,
                         const base::UdpAddr& from, Clock::time_point now);
  std::optional<std::span<const uint8_t>> HandleData(const protocol::PacketView& packet, const base::UdpAddr& from,
                                                     std::span<uint8_t> room, Clock::time_point now);
  void HandleKeepalive(const protocol::PacketView& packet, const base::UdpAddr& from, Clock::time_point now);
  // kMakeRoom: a full table ends its least useful session for this one
  // (for a packet the session's key sealed); kOnlyIfFree: it stays half-open.
  enum class Room { kMakeRoom, kOnlyIfFree };
  void MarkEstablished(Session& session, Clock::time_point now, Room room);
  bool ClaimAddress(const std::shared_ptr<Session>& session, uint32_t address, Clock::time_point now);
  bool ShownGone(Session& held, Clock::time_point now);
  // Whether the packet that came from elsewhere answers the probe sent there.
  enum class Reply { kOther, kProbeAnswer };
  void Follow(Session& session, const base::UdpAddr& from, Reply reply, Clock::time_point now);
  void SendProbe(Session& session, Session::Probe& probe, Clock::time_point now);
  void Move(Session& session, const base::UdpAddr& to);
  bool MakeRoomFor(const base::UdpAddr& from, HandshakeSlots::Trust trust);
  enum class Scope { kAddress, kPrefix };  // of a source address, what counts together
  std::shared_ptr<Session> OldestUnused(const base::UdpAddr& at, Scope scope) const;
  std::shared_ptr<Session> LeastUseful() const;
  void Count(const base::UdpAddr& endpoint, int change);
  NonceHistory::Growth NonceGrowth(const Session& session, Clock::time_point now) const;
  // Ends a session: out of the table, its address, its slot and its counts;
  // logged unless it is a half-open one that gave way (counted instead).
  void End(uint32_t id, std::string_view why, bool quietly = false);
  void ReportDrops();
  void ReportHandshakeLoad(Clock::time_point now);
  void SendKeepalives(Clock::time_point now);
  void SendUnknownSession(uint32_t sessionID, const base::UdpAddr& to, Clock::time_point now);
  std::shared_ptr<Session> Find(uint32_t id) const;
  base::Result<uint32_t> NewSessionID() const;
  void Sweep(Clock::time_point now);

  const Settings settings_;
  const Send send_;
  const Agree agree_;

  mutable std::shared_mutex mu_;  // guards sessions_ and routes_; written by the receiving thread only
  std::unordered_map<uint32_t, std::shared_ptr<Session>> sessions_;
  std::unordered_map<uint32_t, std::shared_ptr<Session>> routes_;  // client tunnel address -> session
  HandshakeSlots slots_;                                           // half-open sessions
  HandshakeBudget budget_;
  // Receiving thread only.
  std::map<std::array<uint8_t, 17>, size_t> perAddress_;  // live sessions by source IP address
  std::map<std::array<uint8_t, 17>, size_t> perPrefix_;   // and by its prefix
  size_t established_ = 0;                                // sessions whose handshake is finished
  size_t nonceBytes_ = 0;                                 // heap bytes of all replay records
  size_t nonceRecords_ = 0;                               // sessions that have one
  std::map<uint64_t, uint32_t> unused_;                   // sessions that never carried data, oldest first
  uint64_t nextSerial_ = 1;
  size_t gaveWay_ = 0;  // since the last report
  size_t refused_ = 0;  // since the last report
  Counts totals_;
  Counts reported_;                 // totals_ at the last report of drops
  datapath::SendSlots probeSlots_;  // receiving thread: the echo request of one probe
  RateLimit errorLimit_;
  RateLimit warnLimit_{10};
  RateLimit loadReport_{1};
};

}  // namespace server
