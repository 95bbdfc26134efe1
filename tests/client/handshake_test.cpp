/*
 * Runs the client's handshake against servers that answer properly, wrongly, late or not at all,
 * and checks the error, the session ID, the log and the datagrams sent. The tests go through
 * Handshake, which connects a client on a fake host, disconnects it and returns a Run that
 * outlives it. What the client sent is then read from the server, after a wait or a marker where
 * the last datagram may still be on its way.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "client/client.h"
#include "fake_server.h"
#include "support/fake_host.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// With five attempts a silent server costs about 5 x 150 = 750 ms, where the default 3-second wait
// would take 15 s.
Timing Fast() {
  Timing t;
  t.handshakeWait = 150ms;
  t.sendRetryPause = 20ms;
  return t;
}

struct Run {
  base::Status status;
  std::vector<std::string> log;
  uint32_t sessionID = 0;
};

// Connect on a fake host up to its handshake: the handshake's own error (the
// cause under Connect's "handshake failed"), the session it got, and the log
// lines from its first to its last.
Run Handshake(const std::string& host, int port, Timing timing = Fast()) {
  // Declared before the client, so that every line the client logs falls within the capture.
  base::LogCapture capture;
  testsupport::FakeHost fake;
  KivroVPNClient c(host, port, "10.9.0.0/24", "10.9.0.2", fake.Steps(), timing);
  Run r;
  r.status = c.Connect();
  if (!r.status && r.status.error().cause() != nullptr) r.status = base::Fail(*r.status.error().cause());
  r.sessionID = c.SessionID();
  const auto lines = capture.Lines();
  auto first = std::find(lines.begin(), lines.end(), "🤝 Performing handshake...");
  auto last = std::find_if(first, lines.end(), [](const std::string& l) { return l.starts_with("✅ Handshake"); });
  // Without a success line, last is the end and the log runs to the end of the capture; adding 1
  // there would step past it. If the opening line is missing too, both iterators are the end and
  // the log is empty.
  r.log.assign(first, last == lines.end() ? last : last + 1);
  c.Disconnect();
  return r;
}

Run Handshake(FakeServer& server, Timing timing = Fast()) { return Handshake("127.0.0.1", server.addr().port, timing); }

std::vector<uint8_t> Keepalive() { return *protocol::NewKeepalivePacket(7).Serialize(); }

// payloadSize must be at least 1, since the first byte is overwritten with the message type. 67
// gives the size of a full ClientHello payload, 40 one that is too short to parse.
std::vector<uint8_t> HandshakeReply(uint8_t messageType, size_t payloadSize) {
  std::vector<uint8_t> payload(payloadSize, 0x11);
  payload[0] = messageType;
  return *protocol::NewHandshakePacket(9, payload).Serialize();
}

TEST(Handshake, SilentServerGetsFiveIdenticalHellos) {
  FakeServer server;
  auto r = Handshake(server);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "handshake failed after 5 attempts: read udp: i/o timeout");
  EXPECT_TRUE(r.status.error().Is(base::ErrorKind::Timeout));
  auto got = server.Received();
  // No marker is needed here: the fifth hello had the client's whole 150 ms wait in which to
  // arrive.
  ASSERT_EQ(got.size(), 5u);
  for (const auto& d : got) EXPECT_EQ(d, got[0]);
  // The 67-byte payload logged by the client plus a 16-byte header.
  EXPECT_EQ(got[0].size(), 83u);
  // Four, not five: the fifth timeout is returned as the error instead of being logged as a retry.
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "⚠️ Handshake timeout, retrying..."), 4);
}

TEST(Handshake, CompletesAndLogsEachStep) {
  FakeServer server(testing::AcceptHandshake(4096));
  auto r = Handshake(server);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.sessionID, 4096u);
  const std::string to = server.addr().String();
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       "🤝 Performing handshake...",
                       "📥 Handshake payload size: 67 bytes",
                       "📤 Sending Handshake Packet (83 bytes) to " + to + " (Attempt 1/5)",
                       "⏳ Waiting for ServerHello from " + to + "...",
                       "📥 Received ServerHello",
                       "✅ Handshake complete - Session ID: 4096",
                   }));
  // Connect can return before the server's thread has recorded the ClientFinish.
  ASSERT_TRUE(server.WaitFor(2));
  auto got = server.Received();
  ASSERT_EQ(got.size(), 2u);
  // ClientFinish: the server's session ID, a zero key, a fresh nonce.
  const auto& finish = got[1];
  ASSERT_EQ(finish.size(), 82u);
  auto pkt = protocol::ParsePacket(finish);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(pkt->SessionID, 4096u);
  auto msg = protocol::ParseHandshakePayload(pkt->Payload);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Type, protocol::HandshakeTypeClientFinish);
  EXPECT_EQ(msg->PublicKey, (std::array<uint8_t, 32>{}));
  auto hello = protocol::ParseHandshakePayload(protocol::ParsePacket(got[0])->Payload);
  EXPECT_NE(msg->Nonce, hello->Nonce);
  // Both ends hold the same key: what the server seals, the client's store opens.
  EXPECT_EQ(server.keys().Size(), 1u);
}

TEST(Handshake, SessionIDZeroIsAccepted) {
  FakeServer server(testing::AcceptHandshake(0));
  auto r = Handshake(server);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  ASSERT_TRUE(server.WaitFor(2));
  // Zero is also the initial value of Run's sessionID, so the ID is checked in the ClientFinish
  // and the log instead.
  EXPECT_EQ(protocol::ParsePacket(server.Received()[1])->SessionID, 0u);
  EXPECT_EQ(r.log.back(), "✅ Handshake complete - Session ID: 0");
}

TEST(Handshake, WrongAnswers) {
  // An answer that is no handshake packet uses up one attempt, so all five hellos go out; a
  // handshake packet with the wrong content ends the run after one. hellos counts every datagram
  // received, so an unwanted ClientFinish would show up as well. A null logLine skips the log
  // check.
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    const char* error;
    size_t hellos;
    const char* logLine;
  };
  const Case cases[] = {
      {"keepalive", Keepalive(), "handshake failed: unable to establish connection", 5,
       "⚠️ Unexpected packet type: 3, retrying..."},
      {"garbage",
       {1, 2, 3},
       "handshake failed: unable to establish connection",
       5,
       "⚠️ Failed to parse response packet: packet too short"},
      {"client hello back", HandshakeReply(protocol::HandshakeTypeClientHello, 67), "unexpected handshake type: 1", 1,
       nullptr},
      {"short payload", HandshakeReply(protocol::HandshakeTypeServerHello, 40), "handshake payload too short", 1,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = c.reply;
    FakeServer server(
        [reply](FakeServer& s, const std::vector<uint8_t>&, const base::UdpAddr& from) { s.Send(reply, from); });
    auto r = Handshake(server);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), c.error);
    // The client is gone: whatever it sent has arrived once the marker has.
    auto received = server.ReceivedSoFar();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->size(), c.hellos);
    if (c.logLine != nullptr) {
      // Unlike the timeout line, this one is logged for the last attempt too, hence five and not
      // four.
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), c.logLine), 5);
    }
  }
}

// The X25519 result for such a key is the same whatever the client's private key, so the client
// has to stop at the first answer, with neither a retry nor a ClientFinish.
TEST(Handshake, LowOrderServerKeyIsRefused) {
  FakeServer server([](FakeServer& s, const std::vector<uint8_t>&, const base::UdpAddr& from) {
    protocol::HandshakePayload reply;
    reply.Type = protocol::HandshakeTypeServerHello;  // public key all zero: order 1
    s.Send(*protocol::NewHandshakePacket(5, reply.Serialize()).Serialize(), from);
  });
  auto r = Handshake(server);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "invalid server public key");
  auto received = server.ReceivedSoFar();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), 1u) << "no ClientFinish";
}

TEST(Handshake, AnswerFromAnotherPortIsIgnored) {
  // Declared before server, so it is destroyed after server's thread, which sends through it, has
  // been joined.
  FakeServer impostor;
  FakeServer server([&impostor](FakeServer& s, const std::vector<uint8_t>& datagram, const base::UdpAddr& from) {
    // A valid answer in all but its source port, so the timeout below can only come from the
    // sender check.
    impostor.Send(s.ServerHello(1, datagram), from);
  });
  auto r = Handshake(server);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().Is(base::ErrorKind::Timeout));
  EXPECT_EQ(server.Received().size(), 5u);
}

// At the real timing: an answer that misses the first 3-second wait is
// picked up by the second attempt's receive.
TEST(Handshake, LateAnswerIsPickedUpByTheNextAttempt) {
  std::atomic<int> hellos{0};
  std::mutex lateMu;  // guards late: the server's thread starts it, the test joins it
  std::thread late;
  FakeServer server([&](FakeServer& s, const std::vector<uint8_t>& datagram, const base::UdpAddr& from) {
    auto pkt = protocol::ParsePacket(datagram);
    if (!pkt || pkt->Payload.empty() || pkt->Payload[0] != protocol::HandshakeTypeClientHello) return;
    // Only the first hello is answered, so a success must come from that late answer: hello at 0
    // s, timeout and second hello at 3 s, answer at 3.2 s. It still fits because each attempt
    // repeats the same hello and therefore the same key.
    if (hellos++ != 0) return;
    auto hello = s.ServerHello(77, datagram);
    std::lock_guard lock(lateMu);
    // Sleeping in the handler itself would block the server's receive loop, and the second hello
    // would not be counted when it arrives.
    late = std::thread([&s, hello, from] {
      std::this_thread::sleep_for(3200ms);
      s.Send(hello, from);
    });
  });
  auto start = base::Clock::now();
  auto r = Handshake(server, Timing{});
  {
    std::lock_guard lock(lateMu);
    // Joined before the first ASSERT, which may return early: the thread uses the server, and
    // destroying a joinable std::thread ends the process.
    if (late.joinable()) late.join();
  }
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.sessionID, 77u);
  EXPECT_EQ(hellos.load(), 2);
  EXPECT_GE(base::Clock::now() - start, 3000ms);
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "⚠️ Handshake timeout, retrying..."), 1);
}

TEST(Handshake, SendFailuresPauseAndGiveUp) {
  // The socket is IPv4: every datagram to an IPv6 server fails to leave.
  Timing t = Fast();
  auto start = base::Clock::now();
  auto r = Handshake("[::1]", 9, t);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "handshake failed: unable to establish connection");
  // The pause follows each failed send, the last included: 5 x 20 = 100 ms.
  EXPECT_GE(base::Clock::now() - start, 5 * t.sendRetryPause);
  EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(),
                          [](const std::string& l) { return l.starts_with("⚠️ Failed to send packet: "); }),
            5);
}

}  // namespace
}  // namespace client
