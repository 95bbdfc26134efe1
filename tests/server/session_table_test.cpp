// The session table driven datagram by datagram under a hand-moved clock,
// as an attacker on the client's network would drive it: copies of
// captured packets, other clients' tunnel addresses, forged source
// addresses and floods of handshakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "base/byte_order.h"
#include "base/log.h"
#include "crypto/manager.h"
#include "crypto/x25519.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"
#include "server/handshake_budget.h"
#include "server/nonce_history.h"
#include "server/sessions.h"
#include "server/test_client.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using servertest::Bytes;
using servertest::Ip;
using testsupport::ip::IPv4Packet;

base::UdpAddr At(uint32_t ip, uint16_t port) { return base::UdpAddr::V4(ip, port); }

constexpr uint32_t kServerInner = Ip(10, 9, 0, 1);

struct Sent {
  Bytes datagram;
  base::UdpAddr to;
};

// The server's own tunnel address set, as the server program sets it: its
// probes carry an echo request from there.
Settings Defaults() {
  Settings settings;
  settings.serverTunnelAddress = kServerInner;
  return settings;
}

class Table {
 public:
  explicit Table(Settings settings = Defaults())
      : table(settings, [this](std::span<const uint8_t> d, const base::UdpAddr& to) -> base::Status {
          sent.push_back({Bytes(d.begin(), d.end()), to});
          return {};
        }) {}

  // What the table hands to the TUN device for this datagram.
  std::optional<Bytes> Deliver(Bytes datagram, const base::UdpAddr& from) {
    auto got = table.Receive(datagram, from, now);
    if (!got) return std::nullopt;
    return Bytes(got->begin(), got->end());
  }
  // Where the table would send a packet for this tunnel address, if anywhere.
  std::optional<base::UdpAddr> DownstreamOf(uint32_t inner, uint32_t* session = nullptr) {
    std::optional<uint32_t> destination = inner;
    std::shared_ptr<Session> out;
    table.Route(std::span(&destination, 1), std::span(&out, 1));
    if (!out) return std::nullopt;
    if (session) *session = out->id;
    return out->Endpoint();
  }
  void Pass(Clock::duration d) {
    for (auto end = now + d; now < end;) {
      now = std::min(end, now + std::chrono::duration_cast<Clock::duration>(1s));
      table.Tick(now);
    }
  }

  std::vector<Sent> sent;
  SessionTable table;
  Clock::time_point now = Clock::time_point() + 1h;
};

// A client of the table: its own X25519 key, sealed data and copies of it.
class Peer {
 public:
  explicit Peer(base::UdpAddr at) : at(at), key_(*crypto::GeneratePrivateKey()) {
    auto hello = protocol::NewClientHello(*crypto::PublicKey(key_));
    hello_ = *protocol::NewHandshakePacket(0, hello->Serialize()).Serialize();
  }

  // One attempt: the ClientHello, and if the ServerHello comes, the
  // ClientFinish. The same ClientHello each time, as a client retries.
  bool Connect(Table& t) {
    if (!Hello(t)) return false;
    Finish(t);
    return true;
  }
  // The ClientHello; whether the ServerHello came (its session and key are
  // the peer's then).
  bool Hello(Table& t) {
    t.sent.clear();
    (void)t.Deliver(hello_, at);
    for (const Sent& s : t.sent) {
      auto packet = protocol::ParsePacket(s.datagram);
      if (!(s.to == at) || !packet || packet->Type != protocol::PacketTypeHandshake) continue;
      auto answer = protocol::ParseHandshakePayload(packet->Payload);
      if (!answer || answer->Type != protocol::HandshakeTypeServerHello) continue;
      auto secret = crypto::SharedSecret(key_, std::span<const uint8_t, 32>(answer->PublicKey));
      if (!secret) return false;
      session = packet->SessionID;
      cipher = std::make_unique<crypto::Cipher>(std::span<const uint8_t, 32>(*secret));
      return true;
    }
    return false;
  }
  void Finish(Table& t) {
    (void)t.Deliver(*protocol::NewHandshakePacket(session, protocol::NewClientFinish()->Serialize()).Serialize(), at);
  }

  Bytes Seal(const Bytes& inner) { return servertest::SealData(*cipher, session, ++sequence_, inner); }
  // What the client's host does with the server's echo requests sent to
  // `where` (by default its socket): answers them through the tunnel. The
  // datagrams it took are gone from t.sent; returns how many it answered.
  int AnswerProbes(Table& t, std::optional<base::UdpAddr> where = std::nullopt) {
    const base::UdpAddr to = where.value_or(at);
    std::vector<Bytes> replies;
    std::erase_if(t.sent, [&](const Sent& s) {
      auto packet = protocol::ParsePacket(s.datagram);
      if (!(s.to == to) || !packet || packet->SessionID != session) return false;
      if (packet->Type != protocol::PacketTypeData || packet->Payload.size() < crypto::SealOverhead) return true;
      Bytes inner(packet->Payload.size() - crypto::SealOverhead);
      auto nonce = std::span<const uint8_t, crypto::NonceSize>(packet->Payload.data(), crypto::NonceSize);
      if (!cipher->Open(nonce, std::span(packet->Payload).subspan(crypto::NonceSize), inner.data())) return true;
      auto reply = servertest::EchoReplyTo(inner);
      if (reply && base::GetU32(&inner[16]) == tunnel) replies.push_back(Seal(*reply));
      return true;
    });
    for (const Bytes& r : replies) (void)t.Deliver(r, to);
    return static_cast<int>(replies.size());
  }
  void Keepalive(Table& t) { (void)t.Deliver(*protocol::NewKeepalivePacket(session).Serialize(), at); }
  // Sends one packet from its tunnel address; whether it reached the TUN.
  bool Send(Table& t, uint8_t mark = 1, std::optional<base::UdpAddr> from = std::nullopt) {
    return t.Deliver(Seal(IPv4Packet(tunnel, kServerInner, mark)), from.value_or(at)).has_value();
  }

  base::UdpAddr at;
  uint32_t tunnel = Ip(10, 9, 0, 2);
  uint32_t session = 0;
  std::unique_ptr<crypto::Cipher> cipher;

 private:
  crypto::X25519Key key_;
  Bytes hello_;
  uint32_t sequence_ = 0;
};

Bytes WithSequence(Bytes datagram, uint32_t sequence) {
  base::PutU32(datagram.data() + 6, sequence);
  return datagram;
}

// A captured data packet sent again from the attacker's address, its
// unsigned sequence number raised so far that a window over sequence
// numbers would take it and slide past the client's own numbers.
TEST(SessionTable, EditedSequenceReplayFromElsewhereMovesNothing) {
  struct Case {
    const char* name;
    bool copyFirst;  // the copy overtakes the original
  };
  for (const Case& k : {Case{"copy after the original", false}, Case{"copy before the original", true}}) {
    SCOPED_TRACE(k.name);
    base::LogCapture logs;
    Table t;
    const auto attacker = At(Ip(198, 18, 7, 7), 40000);
    Peer victim(At(Ip(198, 18, 0, 2), 51000));
    ASSERT_TRUE(victim.Connect(t));
    ASSERT_TRUE(victim.Send(t));

    const Bytes captured = victim.Seal(IPv4Packet(victim.tunnel, kServerInner, 0x42));
    int delivered = 0;
    if (!k.copyFirst) delivered += t.Deliver(captured, victim.at).has_value();
    for (int i = 0; i < 6; ++i) {  // longer than a quiet client takes to be followed: this one talks
      t.Pass(500ms);
      ASSERT_TRUE(victim.Send(t));
    }
    for (uint32_t sequence : {0x7FFFFFF0u, 0xFFFFFF00u, 5u, 0u}) {
      delivered += t.Deliver(WithSequence(captured, sequence), attacker).has_value();
      ASSERT_TRUE(victim.Send(t)) << "the client's next packet, numbered as before";
    }
    if (k.copyFirst) delivered += t.Deliver(captured, victim.at).has_value();
    EXPECT_EQ(delivered, 1) << "delivered at most once, from wherever";
    EXPECT_EQ(t.DownstreamOf(victim.tunnel), victim.at) << "the endpoint stays with the client";
    EXPECT_EQ(t.table.Totals().replayed, 4u);
    t.Pass(1s);
    EXPECT_TRUE(logs.Contains("⚠️ data dropped: 4 replayed, 0 from a tunnel address not the session's own"));

    // The client goes on as before, and stays for as long as it talks.
    for (int i = 0; i < 10; ++i) {
      t.Pass(1s);
      ASSERT_TRUE(victim.Send(t));
      EXPECT_FALSE(t.Deliver(WithSequence(captured, 1000u + static_cast<uint32_t>(i)), attacker));
    }
    EXPECT_EQ(t.DownstreamOf(victim.tunnel), victim.at);
  }
}

// A client moves (a new network, a NAT's new port): its packets from the
// new address are delivered at once, and the session follows once the old
// address has been quiet for two seconds.
TEST(SessionTable, RoamingClientIsFollowedWithinTwoSeconds) {
  Table t;
  Peer c(At(Ip(198, 18, 0, 2), 51000));
  ASSERT_TRUE(c.Connect(t));
  ASSERT_TRUE(c.Send(t));
  t.now += 100ms;
  ASSERT_TRUE(c.Send(t));

  const auto moved = At(Ip(198, 18, 9, 9), 33000);
  const auto lastFromOld = t.now;
  std::optional<Clock::duration> followedAfter;
  int probed = 0;
  for (int i = 0; i < 40 && !followedAfter; ++i) {
    t.now += 100ms;
    ASSERT_TRUE(c.Send(t, 1, moved)) << "delivered from the new address too";
    probed += c.AnswerProbes(t, moved);
    if (t.DownstreamOf(c.tunnel) == moved) followedAfter = t.now - lastFromOld;
  }
  ASSERT_TRUE(followedAfter) << "never followed";
  EXPECT_GE(*followedAfter, 2s);
  EXPECT_LE(*followedAfter, 2100ms);
  EXPECT_EQ(probed, 1) << "one probe, answered at once";

  // A keepalive carries no proof of the key: it moves nothing back.
  t.now += 5s;
  (void)t.Deliver(*protocol::NewKeepalivePacket(c.session).Serialize(), c.at);
  EXPECT_EQ(t.DownstreamOf(c.tunnel), moved);
}

// Another client of the same server sends from the victim's tunnel
// address: dropped, and the victim's downstream stays with the victim.
TEST(SessionTable, ASessionOwnsItsTunnelAddress) {
  Settings settings;
  settings.idleTimeout = 60s;
  Table t(settings);
  Peer victim(At(Ip(198, 18, 0, 2), 51000)), attacker(At(Ip(198, 18, 0, 3), 51000));
  ASSERT_TRUE(victim.Connect(t));
  ASSERT_TRUE(attacker.Connect(t));
  ASSERT_TRUE(victim.Send(t));
  uint32_t owner = 0;
  ASSERT_EQ(t.DownstreamOf(victim.tunnel, &owner), victim.at);

  auto spoof = [&](Peer& from) { return t.Deliver(from.Seal(IPv4Packet(victim.tunnel, kServerInner, 0x66)), from.at); };
  EXPECT_FALSE(spoof(attacker)) << "a first packet cannot take an address a live session owns";
  // The victim sends only keepalives for a long while: its client is there.
  for (int i = 0; i < 4; ++i) {
    t.Pass(20s);
    for (Peer* p : {&victim, &attacker}) {
      (void)t.Deliver(*protocol::NewKeepalivePacket(p->session).Serialize(), p->at);
    }
  }
  EXPECT_FALSE(spoof(attacker)) << "nor can a later one";
  attacker.tunnel = Ip(10, 9, 0, 3);
  ASSERT_TRUE(attacker.Send(t)) << "its own address is its own";
  EXPECT_FALSE(spoof(attacker)) << "nor once it has an address of its own";
  EXPECT_EQ(t.table.Totals().foreignSource, 3u);
  uint32_t routed = 0;
  EXPECT_EQ(t.DownstreamOf(victim.tunnel, &routed), victim.at);
  EXPECT_EQ(routed, owner) << "sealed under the victim's key";
  EXPECT_EQ(t.DownstreamOf(attacker.tunnel), attacker.at);

  // The address is free once its session has ended.
  t.Pass(61s);
  EXPECT_FALSE(t.DownstreamOf(victim.tunnel)) << "the victim's session ended (idle)";
  Peer next(At(Ip(198, 18, 0, 4), 51000));
  ASSERT_TRUE(next.Connect(t));
  EXPECT_TRUE(next.Send(t));
  EXPECT_EQ(t.DownstreamOf(victim.tunnel), next.at);
}

// A session owns only a host address of the tunnel network, never the
// server's own: nobody can squat on addresses that route elsewhere.
TEST(SessionTable, OnlyTheTunnelNetworksHostAddressesCanBeOwned) {
  const std::pair<uint32_t, bool> cases[] = {
      {Ip(10, 9, 0, 2), true},    {Ip(10, 9, 0, 254), true}, {Ip(10, 9, 0, 1), false},  {Ip(10, 9, 0, 0), false},
      {Ip(10, 9, 0, 255), false}, {Ip(10, 9, 1, 2), false},  {Ip(192, 0, 2, 7), false},
  };
  Settings settings;
  settings.tunnelNetwork = Ip(10, 9, 0, 0);
  settings.tunnelPrefix = 24;
  settings.serverTunnelAddress = kServerInner;
  for (const auto& [address, owned] : cases) {
    SCOPED_TRACE(address);
    Table t(settings);
    Peer peer(At(Ip(198, 18, 0, 2), 51000));
    peer.tunnel = address;
    ASSERT_TRUE(peer.Connect(t));
    EXPECT_EQ(peer.Send(t), owned);
    EXPECT_EQ(t.DownstreamOf(address).has_value(), owned);
  }
}

// A client that comes back with a new session gets its tunnel address: at
// once over its own socket (a re-handshake), from a new socket of its
// address once the old session has answered nothing for 3 s after a probe
// (a reconnect: the old socket is closed), from anywhere else only once the
// old session has heard nothing for 30 s.
TEST(SessionTable, ANewSessionTakesOverTheAddress) {
  struct Step {
    Clock::duration pass;
    bool takes;
  };
  struct Case {
    const char* name;
    base::UdpAddr at;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the client's own socket", At(Ip(198, 18, 0, 2), 51000), {{0s, true}}},
      {"a new socket of the client's address",
       At(Ip(198, 18, 0, 2), 51001),
       {{1s, false}, {1s, false}, {1900ms, false}, {100ms, true}}},
      {"another address", At(Ip(198, 18, 0, 3), 51000), {{15s, false}, {10s, false}, {5s, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    Peer first(At(Ip(198, 18, 0, 2), 51000));
    ASSERT_TRUE(first.Connect(t));
    ASSERT_TRUE(first.Send(t));
    Peer again(c.at);
    ASSERT_TRUE(again.Connect(t));
    for (const Step& step : c.steps) {
      t.Pass(step.pass);
      EXPECT_EQ(again.Send(t), step.takes);
    }
    uint32_t owner = 0;
    EXPECT_EQ(t.DownstreamOf(first.tunnel, &owner), again.at);
    EXPECT_EQ(owner, again.session);
    EXPECT_FALSE(first.Send(t)) << "the old session has ended";
  }
}

// Copies of packets old enough to have left the nonce record open as new
// (random nonces carry no order to tell their age by) and reach the
// server's network once more, but they move nothing, however many come:
// the probe sent to where they come from asks for a new packet that only the
// client can make. A session from there cannot take the client's address
// either, and the client, coming back over its own socket, gets it at once.
TEST(SessionTable, CopiesOfOldPacketsMoveNothing) {
  Table t;
  Peer victim(At(Ip(198, 18, 0, 2), 51000));
  ASSERT_TRUE(victim.Connect(t));
  ASSERT_TRUE(victim.Send(t));
  std::vector<Bytes> captured;
  for (uint8_t i = 0; i < 8; ++i) {
    captured.push_back(victim.Seal(IPv4Packet(victim.tunnel, kServerInner, i)));
    ASSERT_TRUE(t.Deliver(captured.back(), victim.at));
  }
  for (size_t i = 0; i < NonceHistory::kCapacity; ++i) ASSERT_TRUE(victim.Send(t));
  t.now += 3s;  // the client is quiet: a client that moved would be followed by now
  const auto copier = At(Ip(198, 18, 7, 7), 40000);
  t.sent.clear();
  int delivered = 0;
  for (const Bytes& copy : captured) {
    delivered += t.Deliver(copy, copier).has_value();
    t.now += 400ms;
    ASSERT_EQ(t.DownstreamOf(victim.tunnel), victim.at);
  }
  EXPECT_EQ(delivered, 8) << "the record no longer holds them";
  const auto probes = std::ranges::count_if(t.sent, [&](const Sent& sent) {
    return sent.to == copier && protocol::ParsePacket(sent.datagram)->Type == protocol::PacketTypeData;
  });
  EXPECT_EQ(probes, 1) << "one probe out at a time; the copier cannot answer it";

  Peer attacker(copier);
  attacker.tunnel = victim.tunnel;
  ASSERT_TRUE(attacker.Connect(t));
  EXPECT_FALSE(attacker.Send(t)) << "the address stays with the victim's session";
  uint32_t owner = 0;
  EXPECT_EQ(t.DownstreamOf(victim.tunnel, &owner), victim.at);
  EXPECT_EQ(owner, victim.session);

  Peer back(victim.at);
  ASSERT_TRUE(back.Connect(t));
  EXPECT_TRUE(back.Send(t));
  EXPECT_EQ(t.DownstreamOf(victim.tunnel, &owner), victim.at);
  EXPECT_EQ(owner, back.session);
}

// Two sessions from one IP address (hosts behind one address translation,
// or one host's two sockets). The second claims the first's tunnel address
// once a second. A first client that is still there, idle but for its
// keepalives every 25 s, keeps it: its host answers the probe, sent again
// each second while unanswered. One whose socket is closed answers nothing,
// and the second takes over 3 s after its first claim: a reconnect.
TEST(SessionTable, ANeighbourBehindTheSameAddressCannotTakeALiveClientsAddress) {
  struct Case {
    const char* name;
    int lost;  // the first's host gets no probe until this claim, or never (-1)
    std::optional<Clock::duration> takenAfter;
  };
  const Case cases[] = {
      {"the first is there", 0, std::nullopt},
      {"the first is there, two probes lost on the way", 2, std::nullopt},
      {"the first's socket is closed", -1, 3s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Table t;
    Peer first(At(Ip(198, 18, 0, 2), 51000)), second(At(Ip(198, 18, 0, 2), 51001));
    ASSERT_TRUE(first.Connect(t));
    ASSERT_TRUE(first.Send(t));
    ASSERT_TRUE(second.Connect(t));
    t.Pass(5s);  // the first has sent no data since
    uint32_t owner = 0;
    ASSERT_EQ(t.DownstreamOf(first.tunnel, &owner), first.at);
    const Clock::time_point claimsFrom = t.now;
    std::optional<Clock::duration> takenAfter;
    for (int second_ = 0; second_ < 120 && !takenAfter; ++second_) {
      if (second.Send(t)) takenAfter = t.now - claimsFrom;
      if (k.lost >= 0 && second_ >= k.lost) {
        (void)first.AnswerProbes(t);
        if (second_ % 25 == 0) first.Keepalive(t);
      }
      std::erase_if(t.sent, [&](const Sent& s) { return s.to == first.at; });
      t.Pass(1s);
    }
    EXPECT_EQ(takenAfter, k.takenAfter);
    (void)t.DownstreamOf(first.tunnel, &owner);
    EXPECT_EQ(owner, k.takenAfter ? second.session : first.session)
        << "what is routed to the address is sealed under its client's key";
    if (!k.takenAfter) {
      EXPECT_TRUE(first.Send(t)) << "the first goes on";
      EXPECT_GT(t.table.Totals().foreignSource, 100u);
    }
  }
}

// Addresses open sessions as fast as they may and keep them with
// keepalives; some send an empty data packet (which owns no address, so it
// carries nothing), some send from tunnel addresses of their own. The table
// still has room for a real client from elsewhere at its first attempt,
// and what gives way is the fill's own.
TEST(SessionTable, NoPlaceFillsTheTable) {
  enum class Traffic { kNone, kEmpty, kOwnAddress };
  struct Case {
    const char* name;
    int addresses;
    int prefixes;  // the addresses spread over this many /24s
    Traffic traffic;
  };
  const Case cases[] = {
      {"one address", 1, 1, Traffic::kNone},
      {"twenty addresses", 20, 1, Traffic::kNone},
      {"sixteen addresses, empty data", 16, 1, Traffic::kEmpty},
      {"sixteen addresses, each session with an address", 16, 1, Traffic::kOwnAddress},
      {"sixteen networks, each session with an address", 16, 16, Traffic::kOwnAddress},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Table t;
    std::vector<std::unique_ptr<Peer>> flood;
    for (int i = 0; i < 300; ++i) {
      const int address = i % k.addresses;
      const auto from = At(Ip(198, 18, 1 + address % k.prefixes, 1 + address), static_cast<uint16_t>(20000 + i));
      flood.push_back(std::make_unique<Peer>(from));
      Peer& p = *flood.back();
      p.tunnel = Ip(10, 9, 1 + i / 200, 1 + i % 200);
      if (p.Connect(t) && k.traffic == Traffic::kEmpty) (void)t.Deliver(p.Seal({}), p.at);
      if (p.session != 0 && k.traffic == Traffic::kOwnAddress) (void)p.Send(t);
      t.now += 60ms;  // 300 in 18 s: within the per-address rate
      if (i % 16 == 0) t.table.Tick(t.now);
    }
    for (auto& p : flood) p->Keepalive(t);
    t.Pass(60s);
    for (auto& p : flood) p->Keepalive(t);
    EXPECT_LE(t.table.Size(), std::min<size_t>(16u * k.addresses, Settings{}.maxSessions));

    Peer real(At(Ip(198, 18, 0, 2), 51000));
    ASSERT_TRUE(real.Connect(t)) << "answered at the first attempt";
    EXPECT_TRUE(real.Send(t));
    EXPECT_EQ(t.DownstreamOf(real.tunnel), real.at);
    EXPECT_LE(t.table.Size(), Settings{}.maxSessions);
  }
}

// A full table makes room only for a session whose key sealed a packet: an
// unsealed ClientFinish leaves the newcomer half-open and ends nobody. The
// place then goes to the session that carried data longest ago among the
// networks holding the most, not to the first such network in order.
TEST(SessionTable, OnlyASealedPacketMakesRoomAndTheIdlestGivesWay) {
  Settings settings = Defaults();
  settings.maxSessions = 4;
  Table t(settings);
  // Two networks with two sessions each: the higher one's went quiet
  // first; in the lower one, one session carries data all along.
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint32_t i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<Peer>(At(Ip(198, 18, 1 + i / 2, 10 + i), 40000)));
    peers.back()->tunnel = Ip(10, 9, 0, 10 + i);
  }
  for (uint32_t i : {2, 3, 0, 1}) {
    ASSERT_TRUE(peers[i]->Connect(t));
    ASSERT_TRUE(peers[i]->Send(t));
    t.now += 1s;
  }
  for (int round = 0; round < 3; ++round) {
    t.now += 1s;
    ASSERT_TRUE(peers[0]->Send(t, 2));
  }
  ASSERT_EQ(t.table.Size(), 4u);

  Peer newcomer(At(Ip(198, 18, 9, 9), 41000));
  newcomer.tunnel = Ip(10, 9, 0, 99);
  ASSERT_TRUE(newcomer.Connect(t));
  for (const auto& p : peers) EXPECT_TRUE(t.DownstreamOf(p->tunnel).has_value()) << "nobody ended by a ClientFinish";

  EXPECT_TRUE(newcomer.Send(t));
  EXPECT_EQ(t.DownstreamOf(newcomer.tunnel), newcomer.at);
  EXPECT_TRUE(t.DownstreamOf(peers[0]->tunnel).has_value()) << "the busy session stays";
  // Of the two full networks, the session quiet the longest gave way.
  EXPECT_TRUE(t.DownstreamOf(peers[1]->tunnel).has_value());
  EXPECT_FALSE(t.DownstreamOf(peers[2]->tunnel).has_value());
  EXPECT_TRUE(t.DownstreamOf(peers[3]->tunnel).has_value());
}

// The session that gives way is the idlest of the most crowded network,
// not the idlest anywhere: a lone quiet client in a network of its own keeps
// its place while a network that holds more gives up one of its own.
TEST(SessionTable, AFullTableMakesRoomInTheMostCrowdedNetwork) {
  Settings settings = Defaults();
  settings.maxSessions = 4;
  Table t(settings);
  // One session alone in 198.18.1.0/24, quiet the longest of all; three in
  // 198.18.2.0/24, of which the last keeps carrying data.
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint32_t i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<Peer>(At(Ip(198, 18, i == 0 ? 1 : 2, 10 + i), 40000)));
    peers.back()->tunnel = Ip(10, 9, 0, 10 + i);
  }
  for (auto& p : peers) {
    ASSERT_TRUE(p->Connect(t));
    ASSERT_TRUE(p->Send(t));
    t.now += 1s;
  }
  for (int round = 0; round < 3; ++round) {
    t.now += 1s;
    ASSERT_TRUE(peers[3]->Send(t, 2));
  }
  ASSERT_EQ(t.table.Size(), 4u);

  Peer newcomer(At(Ip(198, 18, 9, 9), 41000));
  newcomer.tunnel = Ip(10, 9, 0, 99);
  ASSERT_TRUE(newcomer.Connect(t));
  EXPECT_TRUE(newcomer.Send(t));
  EXPECT_EQ(t.DownstreamOf(newcomer.tunnel), newcomer.at);
  EXPECT_TRUE(t.DownstreamOf(peers[0]->tunnel).has_value()) << "the lone network keeps its client";
  EXPECT_FALSE(t.DownstreamOf(peers[1]->tunnel).has_value()) << "the crowded network's idlest gave way";
  EXPECT_TRUE(t.DownstreamOf(peers[2]->tunnel).has_value());
  EXPECT_TRUE(t.DownstreamOf(peers[3]->tunnel).has_value());
}

// A data packet that is not an IPv4 packet from an address of the
// session's own (an empty one) carries nothing: its session still gives way
// to a newer one from its address, as one that sent nothing does.
TEST(SessionTable, EmptyPacketsDoNotHoldAPlace) {
  Table t;
  std::vector<std::unique_ptr<Peer>> held;
  for (uint16_t port = 0; port < Settings{}.maxSessionsPerAddress; ++port) {
    held.push_back(std::make_unique<Peer>(At(Ip(198, 18, 1, 1), 20000 + port)));
    ASSERT_TRUE(held.back()->Connect(t));
    EXPECT_FALSE(t.Deliver(held.back()->Seal({}), held.back()->at));
    t.now += 100ms;
  }
  Peer next(At(Ip(198, 18, 1, 1), 30000));
  ASSERT_TRUE(next.Connect(t)) << "the address is full of sessions that carry nothing";
  EXPECT_EQ(t.table.Totals().gaveWay, 1u);
  EXPECT_TRUE(next.Send(t));
  EXPECT_FALSE(held.front()->Send(t)) << "the oldest gave way";
}

// IPv6 gives one subscriber a /64: its addresses count together, so one
// /64 holds no more sessions than one IPv4 /24.
TEST(SessionTable, ManyAddressesOfOneNetworkCountTogether) {
  Table t;
  auto v6 = [](uint8_t net, uint16_t host) {
    base::UdpAddr a{.v6 = true, .ip = {0x20, 0x01, 0x0d, 0xb8, 0, net}, .port = 40000};
    base::PutU16(&a.ip[14], host);
    return a;
  };
  int answered = 0;
  for (uint16_t host = 1; host <= 200; ++host) {
    Peer p(v6(1, host));
    answered += p.Connect(t);
    t.now += 20ms;  // within the prefix's rate
  }
  EXPECT_EQ(answered, 200) << "each hello answered: the oldest without data gives way";
  EXPECT_EQ(t.table.Size(), Settings{}.maxSessionsPerPrefix);
  Peer other(v6(2, 1));
  ASSERT_TRUE(other.Connect(t));
  EXPECT_EQ(t.table.Size(), Settings{}.maxSessionsPerPrefix + 1) << "another /64 counts apart";
}

// ClientHellos forged with the client's source address (other ports) or
// from everywhere, as fast as the attacker can: the client's own
// re-handshake is answered within two attempts, three seconds apart.
TEST(SessionTable, ForgedHellosDoNotLockTheClientOut) {
  struct Case {
    const char* name;
    bool fromVictimAddress;
  };
  std::vector<Bytes> forged;
  for (int i = 0; i < 32; ++i) {
    auto key = crypto::PublicKey(*crypto::GeneratePrivateKey());
    forged.push_back(*protocol::NewHandshakePacket(0, protocol::NewClientHello(*key)->Serialize()).Serialize());
  }
  for (const Case& k : {Case{"from the client's address", true}, Case{"from many addresses", false}}) {
    SCOPED_TRACE(k.name);
    Settings settings;
    settings.maxHellosPerSecond = 300;  // the budget spent within the test's few thousand forgeries
    Table t(settings);
    const uint32_t victimIp = Ip(198, 18, 0, 2);
    Peer victim(At(victimIp, 51000));
    ASSERT_TRUE(victim.Connect(t));
    ASSERT_TRUE(victim.Send(t));
    t.now += 1s;
    ASSERT_TRUE(victim.Send(t));

    // The client re-handshakes from the same socket while the forger sends.
    uint32_t forgedCount = 0;
    auto forge = [&](int n) {
      for (int i = 0; i < n; ++i, ++forgedCount) {
        const uint32_t ip = k.fromVictimAddress ? victimIp : Ip(198, 19, forgedCount >> 8 & 0xFF, forgedCount & 0xFF);
        (void)t.Deliver(forged[forgedCount % forged.size()], At(ip, static_cast<uint16_t>(1024 + forgedCount % 60000)));
      }
    };
    Peer again(victim.at);
    int attempts = 0;
    bool answered = false;
    for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
      forge(400);
      ++attempts;
      answered = again.Connect(t);
      for (int step = 0; step < 30; ++step) {  // 3 s of flood until the retry
        t.now += 100ms;
        forge(100);
      }
    }
    EXPECT_TRUE(answered) << "attempts: " << attempts;
  }
}

// A client that carried data lately comes back with a new handshake while
// forged ClientHellos come from a few hundred sources at a few thousand a
// second. Its ClientHello comes early in a second, when the budget for
// strangers is not yet spent, and its ClientFinish and first packet a round
// trip (100 ms) later, after hundreds more ClientHellos: its session is
// there and carries them, at the first or the second attempt.
TEST(SessionTable, AReturningClientFinishesItsHandshakeUnderAHelloFlood) {
  struct Case {
    const char* name;
    int sources;
    int networks;  // the sources spread over this many /24s
    int perSecond;
  };
  const Case cases[] = {
      {"250 sources of one network, 3000 a second", 250, 1, 3000},
      {"300 sources of 300 networks, 3000 a second", 300, 300, 3000},
      {"50 sources of 50 networks, 5000 a second", 50, 50, 5000},
  };
  std::vector<Bytes> forged;
  for (int i = 0; i < 32; ++i) {
    auto key = crypto::PublicKey(*crypto::GeneratePrivateKey());
    forged.push_back(*protocol::NewHandshakePacket(0, protocol::NewClientHello(*key)->Serialize()).Serialize());
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Table t;
    Peer client(At(Ip(198, 18, 0, 2), 51000));
    ASSERT_TRUE(client.Connect(t));
    ASSERT_TRUE(client.Send(t));
    t.now += 1s;
    ASSERT_TRUE(client.Send(t));

    int next = 0;
    auto flood = [&](Clock::duration d) {  // in steps of 10 ms
      for (auto end = t.now + d; t.now < end; t.now += 10ms) {
        for (int i = 0; i < k.perSecond / 100; ++i, ++next) {
          const int source = next % k.sources;
          const auto from =
              At(Ip(100, 64 + source % k.networks / 256, source % k.networks % 256, 1 + source / k.networks),
                 static_cast<uint16_t>(1024 + next % 50000));
          (void)t.Deliver(forged[static_cast<size_t>(next) % forged.size()], from);
        }
        if (t.now.time_since_epoch() % 1s == 0s) t.table.Tick(t.now);
      }
    };
    flood(2s);  // the flood is under way; a new second begins
    int attempts = 0;
    bool finished = false;
    for (; attempts < 2 && !finished; ++attempts) {
      Peer again(client.at);
      const bool answered = again.Hello(t);
      flood(100ms);
      if (answered) {
        again.Finish(t);
        finished = again.Send(t);
      }
      flood(2900ms);
    }
    EXPECT_TRUE(finished) << "attempts: " << attempts;
    EXPECT_GT(t.table.Totals().refused, 0u) << "the flood was refused in part";
  }
}

// Sessions that carried data make their endpoints trusted; an attacker with
// many of them on a few addresses still cannot spend the budget: its
// trusted endpoints share their address's allowance, and hellos refused for
// want of room cost nothing.
TEST(SessionTable, TrustedEndpointsOfAFewAddressesCannotSpendTheBudget) {
  Table t;
  std::vector<std::unique_ptr<Peer>> attackers;
  uint32_t tunnel = Ip(10, 9, 1, 0);
  for (int ip = 0; ip < 4; ++ip) {
    for (int port = 0; port < 16; ++port) {
      auto p = std::make_unique<Peer>(At(Ip(203, 0, 113, 1 + ip), static_cast<uint16_t>(30000 + port)));
      ASSERT_TRUE(p->Connect(t));
      p->tunnel = ++tunnel;
      ASSERT_TRUE(p->Send(t));
      attackers.push_back(std::move(p));
    }
    t.now += 1s;
  }
  Peer victim(At(Ip(198, 18, 0, 2), 51000));
  ASSERT_TRUE(victim.Connect(t));
  ASSERT_TRUE(victim.Send(t));
  std::vector<Bytes> hellos;
  for (int i = 0; i < 20; ++i) {
    auto key = crypto::PublicKey(*crypto::GeneratePrivateKey());
    hellos.push_back(*protocol::NewHandshakePacket(0, protocol::NewClientHello(*key)->Serialize()).Serialize());
  }
  int answered = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    t.now += 3s;
    for (auto& p : attackers) (void)p->Send(t);  // stay trusted
    t.now += 1s;                                 // a new window, spent by them first
    for (auto& p : attackers) {
      for (auto& h : hellos) (void)t.Deliver(h, p->at);
    }
    Peer again(victim.at);
    answered += again.Connect(t);
  }
  EXPECT_EQ(answered, 5);
}

// Hellos from more than 65,536 addresses: the tracker keeps its size,
// forgets the least recently heard, and its limits still hold.
TEST(HandshakeBudget, ManyAddressesNeitherGrowNorOpenTheLimit) {
  HandshakeBudget budget({.perAddress = 3, .perPrefix = 1u << 30, .perSecond = 1u << 30, .addresses = 65536});
  auto t = HandshakeBudget::Clock::time_point() + 1h;
  for (uint32_t i = 0; i < 70000; ++i) {
    budget.Admit(At(Ip(100, 64, 0, 0) + i, 1), t);
    ASSERT_LE(budget.TrackedAddresses(), 65536u);
  }
  EXPECT_EQ(budget.TrackedAddresses(), 65536u);
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += budget.Admit(At(Ip(100, 64, 0, 0) + 69999, 2), t);
  EXPECT_EQ(admitted, 2) << "the latest address is remembered, and its limit holds";
  admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += budget.Admit(At(Ip(100, 64, 0, 0), 2), t);
  EXPECT_EQ(admitted, 3) << "the oldest was forgotten: it starts afresh, and is limited again";
}

TEST(HandshakeBudget, LimitsPerAddressAndServerWide) {
  HandshakeBudget budget({.perAddress = 3, .perSecond = 8});
  const auto t0 = HandshakeBudget::Clock::time_point() + 1h;
  const auto flooder = At(Ip(198, 18, 0, 9), 1000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Admit(flooder, t0));
  EXPECT_FALSE(budget.Admit(At(Ip(198, 18, 0, 9), 2000), t0 + 500ms)) << "the port does not make a new address";
  EXPECT_TRUE(budget.Admit(At(Ip(198, 18, 0, 2), 1000), t0 + 500ms)) << "each address counts for itself";
  // Past half the server's budget, an address that had two waits; past
  // three quarters, only endpoints that carried authenticated data go on.
  EXPECT_TRUE(budget.Admit(At(Ip(198, 18, 0, 2), 1000), t0 + 500ms));
  EXPECT_FALSE(budget.Admit(At(Ip(198, 18, 0, 2), 1000), t0 + 500ms));
  EXPECT_TRUE(budget.Admit(At(Ip(198, 18, 0, 3), 1000), t0 + 500ms));
  EXPECT_FALSE(budget.Admit(At(Ip(198, 18, 0, 4), 1000), t0 + 500ms));
  const auto known = At(Ip(198, 18, 0, 5), 1000);
  budget.NoteAuthenticated(known, t0);
  EXPECT_TRUE(budget.Admit(known, t0 + 600ms));
  EXPECT_TRUE(budget.Admit(known, t0 + 600ms));
  EXPECT_FALSE(budget.Admit(known, t0 + 600ms)) << "the server-wide budget is spent";
  EXPECT_TRUE(budget.Admit(flooder, t0 + 1s)) << "a new second";
}

using Nonce = std::array<uint8_t, NonceHistory::kNonceSize>;
Nonce NonceOf(uint64_t n) {
  Nonce out{};
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  out[11] = static_cast<uint8_t>(n * 7);
  return out;
}

// The nonce record against a plain model: exact for the last kCapacity
// nonces, whatever order they come in.
TEST(NonceHistory, RemembersExactlyTheLastNonces) {
  auto nonce = NonceOf;
  NonceHistory history;
  EXPECT_FALSE(history.Contains(nonce(1)));
  EXPECT_TRUE(history.Insert(nonce(1)));
  EXPECT_FALSE(history.Insert(nonce(1)));
  EXPECT_TRUE(history.Contains(nonce(1)));

  // Random nonces and repeats of recent ones, checked against a model.
  std::mt19937_64 random(7);
  std::vector<uint64_t> order{1};
  std::set<uint64_t> held{1};
  const size_t total = 3 * NonceHistory::kCapacity;
  for (size_t i = 0; order.size() < total; ++i) {
    uint64_t n = random();
    if (i % 5 == 0) n = order[order.size() - 1 - random() % std::min<size_t>(order.size(), 70000)];
    const bool fresh = !held.contains(n);
    ASSERT_EQ(history.Contains(nonce(n)), !fresh) << i;
    ASSERT_EQ(history.Insert(nonce(n)), fresh) << i;
    if (!fresh) continue;
    order.push_back(n);
    held.insert(n);
    if (held.size() > NonceHistory::kCapacity) held.erase(order[order.size() - 1 - NonceHistory::kCapacity]);
  }
  EXPECT_EQ(history.Size(), NonceHistory::kCapacity);
  for (size_t back = 0; back < NonceHistory::kCapacity; ++back) {
    ASSERT_TRUE(history.Contains(nonce(order[order.size() - 1 - back]))) << back;
  }
  EXPECT_FALSE(history.Contains(nonce(order[order.size() - 1 - NonceHistory::kCapacity])));
  EXPECT_EQ(history.MemoryBytes(), NonceHistory::kCapacity * 12 + 2 * NonceHistory::kCapacity * 8);
  std::cout << "nonce record at capacity: " << history.MemoryBytes() << " bytes\n";
}

// A record held at its size remembers exactly as many nonces as it holds,
// the oldest going first, and grows on from there, in order, once allowed.
TEST(NonceHistory, AHeldRecordRemembersExactlyWhatItHolds) {
  NonceHistory history;
  uint64_t next = 1;
  auto insert = [&](int count, NonceHistory::Growth growth) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(history.Insert(NonceOf(next++), growth));
  };
  auto remembersTheLast = [&](uint64_t count) {
    for (uint64_t back = 1; back <= count; ++back) {
      if (!history.Contains(NonceOf(next - back))) return false;
    }
    return !history.Contains(NonceOf(next - count - 1));
  };
  insert(300, NonceHistory::Growth::kAllowed);
  const size_t bytes = history.MemoryBytes();
  EXPECT_EQ(bytes, 512 * 12 + 1024 * 8u);
  EXPECT_EQ(history.GrowthBytes(), 0u) << "room left in the ring";
  insert(2000, NonceHistory::Growth::kHeld);
  EXPECT_EQ(history.MemoryBytes(), bytes);
  EXPECT_EQ(history.Size(), 512u);
  EXPECT_TRUE(remembersTheLast(512));
  EXPECT_EQ(history.GrowthBytes(), 512 * 12 + 1024 * 8u);
  EXPECT_FALSE(history.Insert(NonceOf(next - 5), NonceHistory::Growth::kHeld)) << "a copy";

  insert(512, NonceHistory::Growth::kAllowed);
  EXPECT_EQ(history.Size(), 1024u);
  EXPECT_TRUE(remembersTheLast(1024));
  insert(100, NonceHistory::Growth::kHeld);
  EXPECT_TRUE(remembersTheLast(1024));
}

// Sessions that own no address fill their replay records with empty
// packets, as fast as they can; a client with an address sends its
// traffic. The records of all stay within the cap, and the client's record
// grows into the quarter kept for sessions that carry traffic: a copy of
// its packet from 12,000 packets back is still known.
TEST(SessionTable, NonceMemoryStaysWithinItsCap) {
  Settings settings = Defaults();
  settings.maxSessions = 4;
  settings.maxHalfOpen = 4;
  settings.maxNonceMemory = size_t{2} << 20;
  Table t(settings);
  std::vector<std::unique_ptr<Peer>> fillers;
  for (uint8_t i = 0; i < 3; ++i) {
    fillers.push_back(std::make_unique<Peer>(At(Ip(198, 18, 1, 1 + i), 20000)));
    ASSERT_TRUE(fillers.back()->Connect(t));
  }
  for (int round = 0; round < 20000; ++round) {
    for (auto& f : fillers) EXPECT_FALSE(t.Deliver(f->Seal({}), f->at));
    if (round % 1000 == 0) t.now += 1s;
    ASSERT_LE(t.table.NonceMemory(), settings.maxNonceMemory);
  }
  const size_t filled = t.table.NonceMemory();
  EXPECT_GT(filled, settings.maxNonceMemory / 2) << "they grew while there was room";

  Peer client(At(Ip(198, 18, 0, 2), 51000));
  ASSERT_TRUE(client.Connect(t));
  const Bytes early = client.Seal(IPv4Packet(client.tunnel, kServerInner, 1));
  ASSERT_TRUE(t.Deliver(early, client.at));
  for (int i = 0; i < 12000; ++i) ASSERT_TRUE(client.Send(t));
  EXPECT_LE(t.table.NonceMemory(), settings.maxNonceMemory);
  EXPECT_FALSE(t.Deliver(early, client.at)) << "known still";
  EXPECT_EQ(t.table.Totals().replayed, 1u);
  std::cout << "replay records: " << filled << " bytes for the fillers, " << t.table.NonceMemory() << " in all\n";
}

}  // namespace
}  // namespace server
