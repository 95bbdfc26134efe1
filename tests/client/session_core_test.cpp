// The session's rules on a hand-moved clock: no socket, no thread, no
// waiting. A small server inside the test answers ClientHellos with the
// X25519 half of its own key, so a test can tell the installed key is the
// one both ends agree on.
#include "client/session_core.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>

#include "base/log.h"
#include "crypto/x25519.h"
#include "datapath/datapath.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct Rig {
  Timing timing;
  base::LogCapture log;
  std::vector<Bytes> sent;
  std::deque<base::Status> sendResults;  // the next sends' results; success once empty
  std::vector<std::pair<uint32_t, crypto::X25519Key>> installed;
  Clock::time_point now = Clock::time_point(1h);
  crypto::X25519Key serverKey = *crypto::GeneratePrivateKey();
  std::unique_ptr<SessionCore> core;

  explicit Rig(Timing t = {}) : timing(t) {
    CorePorts ports;
    ports.send = [this](std::span<const uint8_t> d) {
      sent.emplace_back(d.begin(), d.end());
      if (sendResults.empty()) return base::Status{};
      auto r = sendResults.front();
      sendResults.pop_front();
      return r;
    };
    ports.install = [this](uint32_t id, std::span<const uint8_t, crypto::KeySize> key) {
      crypto::X25519Key k;
      std::copy(key.begin(), key.end(), k.begin());
      installed.emplace_back(id, k);
    };
    core = std::make_unique<SessionCore>(timing, "198.18.0.1:51820", std::move(ports));
  }

  void Advance(std::chrono::milliseconds by) {
    now += by;
    core->Tick(now);
  }
  // Moves the clock in steps no longer than the core asks for, until `until`.
  void RunUntil(Clock::time_point until) {
    for (int guard = 0; now < until && guard < 100000; ++guard) {
      now = std::min(until, core->NextTick(now) > now ? core->NextTick(now) : now + 1ms);
      core->Tick(now);
    }
  }
  void Receive(const Bytes& d) { core->Receive(d, now); }

  // The packet types of what left, in order: 'H' hello, 'F' finish, 'K' keepalive.
  std::string Kinds() const {
    std::string out;
    for (const Bytes& d : sent) {
      auto p = protocol::ParsePacket(d);
      if (!p) {
        out += '?';
      } else if (p->Type == protocol::PacketTypeKeepalive) {
        out += 'K';
      } else if (p->Type == protocol::PacketTypeHandshake && !p->Payload.empty()) {
        out += p->Payload[0] == protocol::HandshakeTypeClientHello ? 'H' : 'F';
      } else {
        out += '?';
      }
    }
    return out;
  }
  uint32_t SessionOf(const Bytes& d) const { return protocol::ParsePacket(d)->SessionID; }

  // The server's answer to the newest ClientHello, for session id.
  Bytes ServerHello(uint32_t id, uint8_t messageType = protocol::HandshakeTypeServerHello) const {
    auto hello = protocol::NewServerHello(*crypto::PublicKey(serverKey));
    hello->Type = messageType;
    return *protocol::NewHandshakePacket(id, hello->Serialize()).Serialize();
  }
  // The key the server derives from the newest ClientHello.
  crypto::X25519Key ServerSide() const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      auto p = protocol::ParsePacket(*it);
      if (p && p->Type == protocol::PacketTypeHandshake && p->Payload[0] == protocol::HandshakeTypeClientHello) {
        auto hello = protocol::ParseHandshakePayload(p->Payload);
        return *crypto::SharedSecret(serverKey, hello->PublicKey);
      }
    }
    return {};
  }
  // The first handshake, answered at once with session id.
  void Connect(uint32_t id) {
    core->BeginHandshake(now);
    Receive(ServerHello(id));
    ASSERT_TRUE(core->outcome().has_value());
    ASSERT_TRUE(core->outcome()->has_value()) << core->outcome()->error().message();
    core->Started(now);
  }
};

Bytes Keepalive(uint32_t id) { return *protocol::NewKeepalivePacket(id).Serialize(); }

Timing NoKeepalives() {
  Timing t;
  t.keepaliveInterval = 1h;  // keeps keepalives out of the picture
  return t;
}

// Data goes out and nothing answers for the re-handshake's 15 s.
void GoQuiet(Rig& r) {
  r.core->NoteDataSent(r.now);
  r.RunUntil(r.now + 15s);
}

TEST(SessionCore, FirstHandshakeInstallsTheAgreedKeyBeforeItsFinishLeaves) {
  Rig r;
  r.core->BeginHandshake(r.now);
  EXPECT_EQ(r.Kinds(), "H");
  EXPECT_TRUE(r.core->AwaitingAnswer());
  r.Receive(r.ServerHello(7));
  ASSERT_TRUE(r.core->outcome() && r.core->outcome()->has_value());
  EXPECT_EQ(r.Kinds(), "HF");
  EXPECT_EQ(r.SessionOf(r.sent[1]), 7u);
  ASSERT_EQ(r.installed.size(), 1u);
  EXPECT_EQ(r.installed[0].first, 7u);
  EXPECT_EQ(r.installed[0].second, r.ServerSide());
  EXPECT_EQ(r.core->sessionID(), 7u);
  EXPECT_EQ(r.log.Lines(), (std::vector<std::string>{
                               "🤝 Performing handshake...",
                               "📥 Handshake payload size: 67 bytes",
                               "📤 Sending Handshake Packet (83 bytes) to 198.18.0.1:51820 (Attempt 1/5)",
                               "⏳ Waiting for ServerHello from 198.18.0.1:51820...",
                               "📥 Received ServerHello",
                               "✅ Handshake complete - Session ID: 7",
                           }));
}

// What the first handshake makes of each answer: the attempts it took, what
// left, and how it ended.
TEST(SessionCore, FirstHandshakeAnswers) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> drive;
    std::string kinds;
    std::string outcome;  // "" for success
    size_t failingSends = 0;
  };
  const Bytes garbage = {1, 2, 3};
  const Case cases[] = {
      {"silence: five hellos 3 s apart, then the read's error", [](Rig& r) { r.RunUntil(r.now + 20s); }, "HHHHH",
       "handshake failed after 5 attempts: read udp: i/o timeout"},
      {"undecodable answers use up the attempts",
       [&](Rig& r) {
         for (int i = 0; i < 5; ++i) r.Receive(garbage);
       },
       "HHHHH", "handshake failed: unable to establish connection"},
      {"a keepalive is not an answer",
       [](Rig& r) {
         for (int i = 0; i < 5; ++i) r.Receive(Keepalive(1));
       },
       "HHHHH", "handshake failed: unable to establish connection"},
      {"a ClientHello message type ends it at once",
       [](Rig& r) { r.Receive(r.ServerHello(3, protocol::HandshakeTypeClientHello)); }, "H",
       "unexpected handshake type: 1"},
      {"a late answer is taken by the next attempt",
       [](Rig& r) {
         r.Advance(3s);
         r.Receive(r.ServerHello(9));
       },
       "HHF", ""},
      {"every send fails: a pause after each, then give up", [](Rig& r) { r.RunUntil(r.now + 10s); }, "HHHHH",
       "handshake failed: unable to establish connection", 5},
  };
  for (const Case& c : cases) {
    Rig r;
    r.sendResults.assign(c.failingSends, base::Fail("write udp: network is unreachable"));
    r.core->BeginHandshake(r.now);
    c.drive(r);
    ASSERT_TRUE(r.core->outcome().has_value()) << c.name;
    EXPECT_EQ(r.Kinds(), c.kinds) << c.name;
    EXPECT_EQ(r.core->outcome()->has_value() ? "" : r.core->outcome()->error().message(), c.outcome) << c.name;
    EXPECT_FALSE(r.core->Handshaking()) << c.name;
  }
}

TEST(SessionCore, SendFailuresWaitTheRetryPause) {
  Rig r;
  r.sendResults.push_back(base::Fail("write udp: network is unreachable"));
  r.core->BeginHandshake(r.now);
  EXPECT_FALSE(r.core->AwaitingAnswer());
  EXPECT_EQ(r.core->NextTick(r.now), r.now + r.timing.sendRetryPause);
  r.Advance(999ms);
  EXPECT_EQ(r.Kinds(), "H");
  r.Advance(1ms);
  EXPECT_EQ(r.Kinds(), "HH");
  EXPECT_TRUE(r.core->AwaitingAnswer());
  EXPECT_TRUE(r.log.Contains("⚠️ Failed to send packet: write udp: network is unreachable"));
}

TEST(SessionCore, KeepalivesEveryIntervalUnderTheCurrentSession) {
  Rig r;
  r.Connect(5);
  r.sent.clear();
  r.RunUntil(r.now + 24999ms);
  EXPECT_EQ(r.Kinds(), "");
  r.RunUntil(r.now + 1ms);
  ASSERT_EQ(r.Kinds(), "K");
  EXPECT_EQ(r.sent[0].size(), 16u);
  EXPECT_EQ(r.SessionOf(r.sent[0]), 5u);
  r.RunUntil(r.now + 50s);
  EXPECT_EQ(r.Kinds(), "KKK");
}

// When the silence clock brings a re-handshake, and what a reply does to it:
// data sent (or not), something at 10 s, and what left by 15 s.
TEST(SessionCore, SilenceAfterDataBringsAReHandshake) {
  struct Case {
    std::string name;
    bool sends;
    std::function<void(Rig&)> at10s;
    std::string kinds;  // after the first handshake
  };
  const Case cases[] = {
      {"nothing sent: no re-handshake", false, nullptr, ""},
      {"data unanswered for 15 s", true, nullptr, "H"},
      {"an answer stops the clock", true, [](Rig& r) { r.core->NoteHeard(); }, ""},
      {"a keepalive of the session counts as an answer", true, [](Rig& r) { r.Receive(Keepalive(5)); }, ""},
      {"a keepalive of another session does not", true, [](Rig& r) { r.Receive(Keepalive(6)); }, "H"},
      {"later sends do not restart a running clock", true, [](Rig& r) { r.core->NoteDataSent(r.now); }, "H"},
  };
  for (const Case& c : cases) {
    Rig r(NoKeepalives());
    r.Connect(5);
    r.sent.clear();
    if (c.sends) r.core->NoteDataSent(r.now);
    r.RunUntil(r.now + 10s);
    if (c.at10s) c.at10s(r);
    r.RunUntil(r.now + 4999ms);
    EXPECT_EQ(r.Kinds(), "") << c.name;
    r.RunUntil(r.now + 1ms);
    EXPECT_EQ(r.Kinds(), c.kinds) << c.name;
  }
}

TEST(SessionCore, AReHandshakeSwitchesAfterItsFinishAndSkipsWhatIsNotAServerHello) {
  Rig r(NoKeepalives());
  r.Connect(5);
  r.sent.clear();
  r.log.Clear();
  GoQuiet(r);
  ASSERT_TRUE(r.core->Handshaking());
  // An echo of the server's own message type or a broken message: the
  // attempt waits on, the old session stays.
  r.Receive(r.ServerHello(8, protocol::HandshakeTypeClientHello));
  r.Receive(*protocol::NewHandshakePacket(8, {2, 0}).Serialize());
  EXPECT_TRUE(r.core->Handshaking());
  EXPECT_EQ(r.core->sessionID(), 5u);
  EXPECT_EQ(r.installed.size(), 1u);
  r.Receive(r.ServerHello(8));
  EXPECT_FALSE(r.core->Handshaking());
  EXPECT_EQ(r.Kinds(), "HF");
  ASSERT_EQ(r.installed.size(), 2u);
  EXPECT_EQ(r.installed[1].first, 8u);
  EXPECT_EQ(r.installed[1].second, r.ServerSide());
  EXPECT_EQ(r.core->sessionID(), 8u);
  EXPECT_TRUE(r.log.Contains("🔄 Session re-established - Session ID: 8"));
  // The clock starts over: no new attempt until data goes unanswered again.
  r.RunUntil(r.now + 30s);
  EXPECT_EQ(r.Kinds(), "HF");
}

TEST(SessionCore, AFinishThatCannotLeaveKeepsTheOldSession) {
  Rig r(NoKeepalives());
  r.Connect(5);
  GoQuiet(r);
  r.sendResults.push_back(base::Fail("write udp: no buffer space available"));  // the finish
  r.Receive(r.ServerHello(8));
  EXPECT_EQ(r.core->sessionID(), 5u);
  EXPECT_EQ(r.installed.size(), 1u);
  EXPECT_TRUE(r.log.Contains(
      "⚠️ Failed to re-establish the session: write udp: no buffer space available; next attempt in 15000 ms"));
}

// Failed re-handshakes back off 15, 30, 60, 60 s while the silence lasts; an
// answer in between starts the count over.
TEST(SessionCore, FailedReHandshakesBackOff) {
  Rig r(NoKeepalives());
  r.Connect(5);
  r.sent.clear();
  r.core->NoteDataSent(r.now);
  std::vector<Clock::time_point> starts;
  size_t hellos = 0;
  for (int step = 0; step < 200000 && starts.size() < 5; ++step) {
    r.now = std::max(r.core->NextTick(r.now), r.now + 1ms);
    r.core->Tick(r.now);
    size_t n = std::count_if(r.sent.begin(), r.sent.end(), [&](const Bytes& d) { return d.size() == 83; });
    // A new re-handshake is the first hello after one that failed.
    if (n > hellos && (n - 1) % 5 == 0) starts.push_back(r.now);
    hellos = n;
  }
  ASSERT_EQ(starts.size(), 5u);
  // Each failed attempt takes 5 x 3 s of waiting, then the pause.
  std::vector<std::chrono::seconds> gaps;
  for (size_t i = 1; i < starts.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(starts[i] - starts[i - 1]) - 15s);
  }
  EXPECT_EQ(gaps, (std::vector<std::chrono::seconds>{15s, 30s, 60s, 60s}));

  // Heard from the server: the next silence starts at 15 s again.
  r.core->NoteHeard();
  r.RunUntil(r.now + 16s);  // the running attempt ends meanwhile, or not
  r.RunUntil(r.now + 200s);
  r.log.Clear();
  r.core->NoteDataSent(r.now);
  r.RunUntil(r.now + 31s);
  EXPECT_TRUE(r.log.Contains(
      "⚠️ Failed to re-establish the session: handshake failed after 5 attempts: read udp: i/o timeout; next "
      "attempt in 15000 ms"));
}

// Data opens only under the current session: a packet that names another
// session does not open, even when it was sealed with the current key.
TEST(SessionCore, DataOpensOnlyUnderTheCurrentSession) {
  std::array<uint8_t, crypto::KeySize> key{};
  key.fill(5);
  const Session five(5, std::make_shared<const crypto::Cipher>(key));
  struct Case {
    const char* name;
    const Session* current;
    uint32_t named;  // the session in the header; sealed with five's key
    bool opens;
  };
  const Case cases[] = {
      {"the current session's packet", &five, 5, true},
      {"another session's ID over the current key", &five, 6, false},
      {"before the first session", nullptr, 5, false},
  };
  const Bytes inner = {0x45, 1, 2, 3, 4, 5, 6, 7};
  for (const Case& c : cases) {
    datapath::SendSlots slots(1, 64);
    std::copy(inner.begin(), inner.end(), slots.Room().begin());
    slots.Add(inner.size());
    datapath::Numbering numbering;
    auto sealed = slots.Seal(0, *five.cipher, c.named, numbering);
    ASSERT_TRUE(sealed.has_value()) << c.name;
    Bytes datagram(sealed->begin(), sealed->end());
    auto packet = protocol::ParseView(datagram);
    ASSERT_TRUE(packet.has_value()) << c.name;
    auto opened = SessionCore::OpenData(c.current, *packet, datagram);
    ASSERT_EQ(opened.has_value(), c.opens) << c.name;
    if (opened) {
      EXPECT_EQ(Bytes(opened->begin(), opened->end()), inner) << c.name;
    } else {
      EXPECT_EQ(opened.error().message(), "chacha20poly1305: message authentication failed") << c.name;
    }
  }
}

TEST(SessionCore, NothingLeavesAfterStop) {
  Rig r;
  r.Connect(5);
  GoQuiet(r);
  ASSERT_TRUE(r.core->Handshaking());
  r.core->Stop();
  const size_t before = r.sent.size();
  r.Receive(r.ServerHello(8));
  r.RunUntil(r.now + 5min);
  EXPECT_EQ(r.sent.size(), before);
  EXPECT_EQ(r.core->sessionID(), 5u);
}

}  // namespace
}  // namespace client
