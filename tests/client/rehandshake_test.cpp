// The re-handshake of a connected client, on loopback: a scripted server that
// answers chosen ClientHellos only, a socketpair standing in for the TUN
// device, and shortened timings.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <map>
#include <optional>

#include "base/log.h"
#include "client/client.h"
#include "fake_server.h"
#include "support/fake_host.h"
#include "support/ip_packet.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// The shared fake host (every host step recorded, so a test can tell that none
// ran after Connect), and IP packets into the client's TUN device.
struct Host : testsupport::FakeHost {
  void SendIP(size_t size = 100) {
    const auto packet = testsupport::ip::FilledIPv4(size, 0x5A);
    ASSERT_EQ(write(Peer(), packet.data(), packet.size()), static_cast<ssize_t>(size));
  }
};

// Answers the n-th ClientHello (counting from 0) with the session the policy
// names, or not at all; records when each ClientHello came in.
struct Script {
  std::function<std::optional<uint32_t>(size_t hello)> policy;
  std::mutex mu;  // guards hellos
  std::vector<base::Clock::time_point> hellos;

  FakeServer::Handler Handler() {
    return [this](FakeServer& server, const std::vector<uint8_t>& datagram, const base::UdpAddr& from) {
      auto pkt = protocol::ParsePacket(datagram);
      if (!pkt || pkt->Type != protocol::PacketTypeHandshake || pkt->Payload.empty() ||
          pkt->Payload[0] != protocol::HandshakeTypeClientHello) {
        return;
      }
      size_t n;
      {
        std::lock_guard lock(mu);
        n = hellos.size();
        hellos.push_back(base::Clock::now());
      }
      if (auto session = policy(n)) server.Send(server.ServerHello(*session, datagram), from);
    };
  }
  size_t Hellos() {
    std::lock_guard lock(mu);
    return hellos.size();
  }
};

Timing Fast() {
  Timing t;
  t.handshakeWait = 100ms;
  t.sendRetryPause = 20ms;
  t.maxRetries = 2;
  t.keepaliveInterval = 10s;
  t.rehandshakeAfter = 300ms;
  t.rehandshakeBackoff = 200ms;
  t.rehandshakeBackoffMax = 400ms;
  return t;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  for (auto until = base::Clock::now() + limit; base::Clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The client's socket, from its "📡 UDP local addr" line.
base::UdpAddr ClientAddr(const base::LogCapture& capture) {
  for (const auto& l : capture.Lines()) {
    if (l.starts_with("📡 UDP local addr: ")) {
      return *base::ResolveUdpAddr("127.0.0.1:" + l.substr(l.rfind(':') + 1));
    }
  }
  ADD_FAILURE() << "no local address logged";
  return {};
}

struct DataPacket {
  uint32_t session;
  uint32_t sequence;
  bool opens;
};

std::vector<DataPacket> Data(FakeServer& server) {
  std::vector<DataPacket> out;
  for (const auto& d : server.Received()) {
    auto p = protocol::ParsePacket(d);
    if (!p || p->Type != protocol::PacketTypeData) continue;
    out.push_back({p->SessionID, p->Sequence, server.keys().Decrypt(p->Payload, p->SessionID).has_value()});
  }
  return out;
}

TEST(Rehandshake, BackoffDoublesUpToTheMaximum) {
  Timing product;
  const std::pair<int, std::chrono::milliseconds> cases[] = {{1, 15s}, {2, 30s}, {3, 60s}, {4, 60s}, {40, 60s}};
  for (auto [failures, pause] : cases) EXPECT_EQ(RehandshakeBackoff(product, failures), pause) << failures;
}

// Data sent, then silence: after rehandshakeAfter the handshake runs again;
// the new session carries the traffic, numbered from 1, and the device,
// kill switch and counters are left as they were.
TEST(Rehandshake, SilenceAfterDataBringsANewSession) {
  Script script{.policy = [](size_t n) -> std::optional<uint32_t> { return n == 0 ? 1 : 2; }};
  FakeServer server(script.Handler());
  Host host;
  base::LogCapture capture;
  auto c = std::make_unique<KivroVPNClient>("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", host.Steps(),
                                            Fast());
  ASSERT_TRUE(c->Connect().has_value());
  const auto hostCalls = host.Calls();

  const auto firstSent = base::Clock::now();  // no later than the data leaves
  host.SendIP();
  ASSERT_TRUE(Eventually([&] { return Data(server).size() == 1; }));
  constexpr int64_t kDatagram = 100 + 44;  // a 100-byte IP packet, framed and sealed
  ASSERT_TRUE(Eventually([&] { return capture.Contains("🔄 Session re-established - Session ID: 2"); }));
  {
    std::lock_guard lock(script.mu);
    ASSERT_EQ(script.hellos.size(), 2u);
    EXPECT_GE(script.hellos[1] - firstSent, Fast().rehandshakeAfter) << "not before the silence has lasted";
  }
  EXPECT_TRUE(capture.Contains("✅ Handshake complete - Session ID: 2"));
  EXPECT_EQ(c->SessionID(), 2u);

  host.SendIP();
  host.SendIP();
  ASSERT_TRUE(Eventually([&] { return Data(server).size() == 3; }));
  auto data = Data(server);
  EXPECT_EQ(data[0].session, 1u);
  EXPECT_EQ(data[1].session, 2u);
  EXPECT_EQ(data[1].sequence, 1u) << "numbering starts again";
  EXPECT_EQ(data[2].sequence, 2u);
  for (const auto& d : data) EXPECT_TRUE(d.opens);
  EXPECT_TRUE(Eventually([&] { return c->GetStats().first == 3 * kDatagram; })) << "counters keep counting";
  EXPECT_EQ(host.Calls(), hostCalls) << "no host step during the re-handshake";

  // The ClientFinish of the new session precedes its data.
  auto received = server.Received();
  auto finish = std::find_if(received.begin(), received.end(), [](const auto& d) {
    auto p = protocol::ParsePacket(d);
    return p && p->Type == protocol::PacketTypeHandshake && p->SessionID == 2;
  });
  auto newData = std::find_if(received.begin(), received.end(), [](const auto& d) {
    auto p = protocol::ParsePacket(d);
    return p && p->Type == protocol::PacketTypeData && p->SessionID == 2;
  });
  EXPECT_LT(finish - received.begin(), newData - received.begin());
  c->Disconnect();
}

// Only silence after sent data counts: a client that sends nothing, or whose
// one-way stream the server acknowledges with keepalives, keeps its session.
TEST(Rehandshake, NoNewHandshakeWithoutUnansweredData) {
  struct Case {
    const char* name;
    bool clientSends;
    bool serverKeepalives;
  };
  for (const Case& k : {Case{"idle client", false, false}, Case{"one-way stream, server alive", true, true}}) {
    SCOPED_TRACE(k.name);
    Script script{.policy = [](size_t) -> std::optional<uint32_t> { return 7; }};
    FakeServer server(script.Handler());
    Host host;
    Timing timing = Fast();
    timing.keepaliveInterval = 100ms;  // the clock of this test: 15 of them span 5 silences
    base::LogCapture capture;
    auto c = std::make_unique<KivroVPNClient>("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", host.Steps(),
                                              timing);
    ASSERT_TRUE(c->Connect().has_value());
    base::UdpAddr client = ClientAddr(capture);
    auto keepalives = [&] {
      size_t n = 0;
      for (const auto& d : server.Received()) n += d.size() == protocol::HeaderSize && d[5] == 3;
      return n;
    };
    while (keepalives() < 15) {
      if (k.clientSends) host.SendIP();
      if (k.serverKeepalives) server.Send(*protocol::NewKeepalivePacket(7).Serialize(), client);
      std::this_thread::sleep_for(50ms);  // pacing of the traffic, not a synchronisation
    }
    EXPECT_EQ(script.Hellos(), 1u);
    EXPECT_EQ(capture.Count("🤝 Performing handshake..."), 1u);
    c->Disconnect();
  }
}

TEST(Rehandshake, FailuresBackOffAndGoOn) {
  Script script{.policy = [](size_t n) -> std::optional<uint32_t> {
    if (n == 0) return 1;
    if (n >= 2 * 4 + 1) return 2;  // four failed runs of two ClientHellos, then an answer
    return std::nullopt;
  }};
  FakeServer server(script.Handler());
  Host host;
  base::LogCapture capture;
  auto c = std::make_unique<KivroVPNClient>("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", host.Steps(),
                                            Fast());
  ASSERT_TRUE(c->Connect().has_value());
  host.SendIP();
  ASSERT_TRUE(Eventually([&] { return capture.Contains("🔄 Session re-established - Session ID: 2"); }, 10s));

  std::vector<std::string> failures;
  for (const auto& l : capture.Lines())
    if (l.starts_with("⚠️ Failed to re-establish the session: ")) failures.push_back(l);
  const std::string prefix =
      "⚠️ Failed to re-establish the session: handshake failed after 2 attempts: read udp: i/o timeout; next "
      "attempt in ";
  EXPECT_EQ(failures,
            (std::vector<std::string>{prefix + "200 ms", prefix + "400 ms", prefix + "400 ms", prefix + "400 ms"}));
  // A run is two ClientHellos; between runs lies at least the pause.
  std::lock_guard lock(script.mu);
  ASSERT_EQ(script.hellos.size(), 10u);
  const std::chrono::milliseconds pauses[] = {200ms, 400ms, 400ms, 400ms};
  for (size_t run = 0; run < 4; ++run) {
    // (20 ms for the fake server's own scheduling between two arrivals)
    EXPECT_GE(script.hellos[3 + 2 * run] - script.hellos[2 + 2 * run], Fast().handshakeWait + pauses[run] - 20ms)
        << "run " << run;
  }
  c->Disconnect();
}

// Traffic keeps flowing through the switch: every packet opens under the key
// of the session its header names, and each session numbers from 1 upwards.
TEST(Rehandshake, SwitchUnderTrafficIsAtomic) {
  std::atomic<bool> answerAgain{false};
  Script script{.policy = [&](size_t n) -> std::optional<uint32_t> {
    if (n == 0) return 1;
    if (answerAgain) return 2;
    return std::nullopt;
  }};
  FakeServer server(script.Handler());
  Host host;
  base::LogCapture capture;
  Timing timing = Fast();
  timing.maxRetries = 50;  // one long run: the answer comes while it waits
  auto c = std::make_unique<KivroVPNClient>("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", host.Steps(),
                                            timing);
  ASSERT_TRUE(c->Connect().has_value());

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000 && !stop; ++i) {
      host.SendIP(200);
      std::this_thread::sleep_for(200us);  // pacing, so the loopback queue never overflows
    }
  });
  ASSERT_TRUE(Eventually([&] { return script.Hellos() >= 2; }));
  answerAgain = true;
  bool switched = Eventually([&] {
    auto data = Data(server);
    return std::count_if(data.begin(), data.end(), [](const DataPacket& d) { return d.session == 2; }) >= 200;
  });
  stop = true;
  writer.join();
  ASSERT_TRUE(switched);
  c->Disconnect();

  std::map<uint32_t, uint32_t> last;
  for (const auto& d : Data(server)) {
    ASSERT_TRUE(d.session == 1 || d.session == 2) << d.session;
    EXPECT_TRUE(d.opens) << "session " << d.session << " sequence " << d.sequence;
    if (!last.contains(d.session)) {
      EXPECT_EQ(d.sequence, 1u) << "session " << d.session;
    }
    EXPECT_GT(d.sequence, last[d.session]);
    last[d.session] = d.sequence;
  }
  EXPECT_GT(last[1], 1u);
}

// White-box: a switch started while the TUN pump has sealed a batch and not
// yet sent it waits until the batch has left, so a sealed batch never goes
// out after the session it was sealed under has been replaced.
TEST(Rehandshake, ASwitchWaitsForTheBatchBetweenSealAndSend) {
  FakeServer server(testing::AcceptHandshake(1));
  Host host;
  std::atomic<bool> hooked{false};
  std::atomic<bool> switchWaited{false};
  std::mutex mu;                // guards switching
  std::future<void> switching;  // the switch the hook started
  Hooks hooks;
  hooks.sealed = [&](CurrentSession& current) {
    if (hooked.exchange(true)) return;  // the first batch only
    std::array<uint8_t, crypto::KeySize> key{};
    key.fill(2);
    auto next = std::make_shared<Session>(2, std::make_shared<const crypto::Cipher>(key));
    auto started = std::async(std::launch::async, [&current, next] { current.Replace(next); });
    // Without the hold the switch is over long before this.
    switchWaited = started.wait_for(200ms) == std::future_status::timeout;
    std::lock_guard lock(mu);
    switching = std::move(started);  // not waited for here: it waits for this batch
  };
  Timing timing = Fast();
  timing.rehandshakeAfter = 1h;  // the only switch is the hook's
  auto c = std::make_unique<KivroVPNClient>("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", host.Steps(),
                                            timing, hooks);
  ASSERT_TRUE(c->Connect().has_value());
  host.SendIP();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return switching.valid();
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(switching.wait_for(5s), std::future_status::ready) << "the switch goes through once the batch has left";
  }
  EXPECT_TRUE(switchWaited) << "the switch waited for the sealed batch";
  // The batch left under the session it was sealed with; the next one goes
  // under the new session.
  host.SendIP();
  ASSERT_TRUE(Eventually([&] { return Data(server).size() == 2; }));
  auto data = Data(server);
  EXPECT_EQ(data[0].session, 1u);
  EXPECT_TRUE(data[0].opens);
  EXPECT_EQ(data[1].session, 2u);
  c->Disconnect();
}

TEST(Rehandshake, DisconnectEndsAWaitingReHandshakeAtOnce) {
  Script script{.policy = [](size_t n) -> std::optional<uint32_t> {
    if (n == 0) return 1;
    return std::nullopt;
  }};
  FakeServer server(script.Handler());
  Host host;
  Timing timing = Fast();
  timing.handshakeWait = 30s;
  auto c = std::make_unique<KivroVPNClient>("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", host.Steps(),
                                            timing);
  ASSERT_TRUE(c->Connect().has_value());
  host.SendIP();
  ASSERT_TRUE(Eventually([&] { return script.Hellos() == 2; }));
  const auto start = base::Clock::now();
  c->Disconnect();
  c.reset();  // joins every task, the re-handshake's included
  EXPECT_LT(base::Clock::now() - start, 1500ms);
  EXPECT_EQ(script.Hellos(), 2u);
}

}  // namespace
}  // namespace client
