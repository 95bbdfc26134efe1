// The server core on loopback, with one end of a SOCK_SEQPACKET pair as its
// TUN device: the test plays both the clients and the kernel.
#include "server/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/log.h"
#include "server/test_client.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using servertest::Bytes;
using servertest::Client;
using servertest::Inner;
using servertest::Ip;
using servertest::kLoopback;

class Harness {
 public:
  explicit Harness(Settings settings = {}) {
    auto socket = base::UdpSocket::Open(base::UdpAddr::V4(kLoopback, 0));
    EXPECT_TRUE(socket);
    address = *(*socket)->LocalAddr();
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    auto device = tun::Manager::Adopt(fds[0], "kivros0", "10.9.0.1");
    EXPECT_TRUE(device);
    peer_ = fds[1];
    server = std::make_unique<Server>(std::move(*socket), std::move(*device), settings);
    server->Start();
  }
  ~Harness() {
    server->Stop();
    close(peer_);
  }

  // One packet the server wrote into its TUN device.
  std::optional<Bytes> ReadTun(std::chrono::milliseconds limit = 2s) {
    pollfd p{peer_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Bytes buf(70000);
    ssize_t n = read(peer_, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // The kernel routes a packet into the server's TUN device.
  void WriteTun(const Bytes& packet) { ASSERT_EQ(write(peer_, packet.data(), packet.size()), ssize_t(packet.size())); }

  base::UdpAddr address;
  std::unique_ptr<Server> server;

 private:
  int peer_ = -1;
};

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Server, HandshakeOpensASessionThatCarriesTrafficBothWays) {
  base::LogCapture logs;
  Harness h;
  Client c(h.address);
  auto answer = c.Hello();
  ASSERT_TRUE(answer);
  auto packet = protocol::ParsePacket(*answer);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->Type, protocol::PacketTypeHandshake);
  EXPECT_EQ(packet->Version, protocol::ProtocolVersion);
  EXPECT_NE(packet->SessionID, 0u);
  auto hello = protocol::ParseHandshakePayload(packet->Payload);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Type, protocol::HandshakeTypeServerHello);
  EXPECT_EQ(hello->ProtocolVer, 1);
  EXPECT_EQ(hello->CipherSuites, Bytes{1});
  EXPECT_NE(hello->PublicKey, (std::array<uint8_t, 32>{}));
  auto now = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_LE(hello->Timestamp, now);
  EXPECT_GE(hello->Timestamp + 5, now);

  // The same ClientHello again is a retransmission: same answer, no second session.
  EXPECT_EQ(c.Hello(), answer);
  EXPECT_EQ(h.server->SessionCount(), 1u);

  Client d(h.address);
  ASSERT_TRUE(d.Handshake());
  ASSERT_TRUE(c.Handshake());
  EXPECT_EQ(c.session, packet->SessionID);
  EXPECT_NE(d.session, c.session);
  EXPECT_EQ(h.server->SessionCount(), 2u);

  // Client to server: opened with the session's key and written to the TUN.
  Bytes up = Inner(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 0xA1);
  c.SendData(up);
  EXPECT_EQ(h.ReadTun(), up);

  // Server to client: sealed under that key, numbered from 1.
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    Bytes down = Inner(Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), static_cast<uint8_t>(seq), 100 * seq);
    h.WriteTun(down);
    auto got = c.Receive();
    ASSERT_TRUE(got) << "packet " << seq;
    EXPECT_EQ(got->Type, protocol::PacketTypeData);
    EXPECT_EQ(got->SessionID, c.session);
    EXPECT_EQ(got->Sequence, seq);
    EXPECT_EQ(c.Open(*got), down);
  }
  auto started = fmt::format("session {} started, endpoint {}", c.session, c.socket->LocalAddr()->String());
  EXPECT_TRUE(logs.Contains(started));
}

TEST(Server, RoutesByTheClientsInnerAddress) {
  Harness h;
  Client a(h.address), b(h.address);
  ASSERT_TRUE(a.Handshake());
  ASSERT_TRUE(b.Handshake());
  a.SendData(Inner(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1));
  b.SendData(Inner(Ip(10, 9, 0, 3), Ip(10, 9, 0, 1), 2));
  ASSERT_TRUE(h.ReadTun());
  ASSERT_TRUE(h.ReadTun());

  Bytes toB = Inner(Ip(10, 9, 0, 1), Ip(10, 9, 0, 3), 0xB0);
  Bytes toA = Inner(Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), 0xA0);
  Bytes toNobody = Inner(Ip(10, 9, 0, 1), Ip(10, 9, 0, 99), 0xEE);
  h.WriteTun(toNobody);
  h.WriteTun(toB);
  h.WriteTun(toA);
  auto gotB = b.Receive();
  auto gotA = a.Receive();
  ASSERT_TRUE(gotA && gotB);
  EXPECT_EQ(b.Open(*gotB), toB);
  EXPECT_EQ(a.Open(*gotA), toA);
  EXPECT_FALSE(a.Receive(200ms));
  EXPECT_FALSE(b.Receive(50ms));
}

TEST(Server, ReplyAddressFollowsTheLatestAuthenticSender) {
  base::LogCapture logs;
  Harness h;
  Client c(h.address);
  ASSERT_TRUE(c.Handshake());
  auto moved = std::move(*base::UdpSocket::Open(base::UdpAddr::V4(kLoopback, 0)));
  c.SendData(Inner(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1), moved.get());
  ASSERT_TRUE(h.ReadTun());

  // A keepalive carries no proof of the key: it does not move the session back.
  c.SendKeepalive();
  Bytes down = Inner(Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), 7);
  h.WriteTun(down);
  auto got = c.Receive(2s, moved.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(c.Open(*got), down);
  EXPECT_FALSE(c.Receive(100ms));
  EXPECT_TRUE(logs.Contains(fmt::format("session {} moved, endpoint {}", c.session, moved->LocalAddr()->String())));
}

TEST(Server, UnknownSessionsGetARateLimitedError) {
  Settings settings;
  settings.errorPacketsPerSecond = 3;
  Harness h(settings);
  Client c(h.address);
  ASSERT_TRUE(c.Handshake());
  Client stranger(h.address);
  stranger.cipher = std::make_unique<crypto::Cipher>(std::array<uint8_t, 32>{});
  stranger.session = c.session ^ 0x5a5a5a5a;
  for (int i = 0; i < 10; ++i) stranger.SendData(Inner(Ip(10, 9, 0, 7), Ip(10, 9, 0, 1), 1));
  int errors = 0;
  while (auto got = stranger.Receive(300ms)) {
    EXPECT_EQ(got->Type, protocol::PacketTypeError);
    EXPECT_EQ(got->SessionID, stranger.session);
    EXPECT_EQ(std::string(got->Payload.begin(), got->Payload.end()), "unknown session");
    ++errors;
  }
  EXPECT_EQ(errors, 3);
  EXPECT_FALSE(h.ReadTun(50ms));
}

TEST(Server, ForgedDataIsDroppedAndMovesNothing) {
  Harness h;
  Client c(h.address);
  ASSERT_TRUE(c.Handshake());
  c.SendData(Inner(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1));
  ASSERT_TRUE(h.ReadTun());

  Client forger(h.address);
  forger.session = c.session;
  forger.cipher = std::make_unique<crypto::Cipher>(std::array<uint8_t, 32>{});
  forger.SendData(Inner(Ip(10, 9, 0, 66), Ip(10, 9, 0, 1), 2));
  EXPECT_FALSE(h.ReadTun(200ms));
  // Neither the endpoint nor the route moved to the forger.
  Bytes down = Inner(Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), 3);
  h.WriteTun(down);
  auto got = c.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(c.Open(*got), down);
  EXPECT_FALSE(forger.Receive(50ms));
}

TEST(Server, SessionAndHalfOpenCaps) {
  base::LogCapture logs;
  Settings settings;
  settings.maxSessions = 2;
  settings.maxHalfOpen = 1;
  Harness h(settings);
  Client a(h.address), b(h.address), c(h.address);
  ASSERT_TRUE(a.Hello());
  EXPECT_FALSE(b.Hello(300ms)) << "a second unfinished handshake must wait";
  ASSERT_TRUE(a.Handshake());  // the retransmitted hello is answered, then the finish
  ASSERT_TRUE(b.Handshake());
  EXPECT_FALSE(c.Hello(300ms)) << "the table is full";
  EXPECT_EQ(h.server->SessionCount(), 2u);
  EXPECT_TRUE(Eventually([&] { return !logs.Lines().empty(); }));
  bool refused = false;
  for (const auto& line : logs.Lines()) refused |= line.find("refused: 2 sessions") != std::string::npos;
  EXPECT_TRUE(refused);
}

TEST(Server, LowOrderClientKeyIsRefused) {
  base::LogCapture logs;
  Harness h;
  Client c(h.address, crypto::X25519Key{});  // the all-zero point
  EXPECT_FALSE(c.Hello(300ms));
  EXPECT_EQ(h.server->SessionCount(), 0u);
  auto want =
      fmt::format("⚠️ handshake from {} refused: unusable client public key", c.socket->LocalAddr()->String());
  EXPECT_TRUE(Eventually([&] { return logs.Contains(want); }));
}

TEST(Server, IdleAndUnfinishedSessionsExpire) {
  base::LogCapture logs;
  Settings settings;
  settings.idleTimeout = 300ms;
  settings.halfOpenTimeout = 300ms;
  settings.sweepInterval = 20ms;
  Harness h(settings);
  Client idle(h.address), unfinished(h.address), kept(h.address);
  ASSERT_TRUE(idle.Handshake());
  ASSERT_TRUE(kept.Handshake());
  ASSERT_TRUE(unfinished.Hello());
  EXPECT_EQ(h.server->SessionCount(), 3u);

  // Keepalives keep one session; the others end.
  ASSERT_TRUE(Eventually([&] {
    kept.SendKeepalive();
    return h.server->SessionCount() == 1;
  }));
  for (int i = 0; i < 8; ++i) {
    kept.SendKeepalive();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(h.server->SessionCount(), 1u);

  auto endpoint = [](Client& c) { return c.socket->LocalAddr()->String(); };
  EXPECT_TRUE(logs.Contains(fmt::format("session {} ended (idle), endpoint {}", idle.session, endpoint(idle))));
  bool unfinishedEnded = false;
  for (const auto& line : logs.Lines()) {
    unfinishedEnded |= line.ends_with("ended (handshake not finished), endpoint " + endpoint(unfinished));
  }
  EXPECT_TRUE(unfinishedEnded);

  idle.SendData(Inner(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1));
  auto got = idle.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Type, protocol::PacketTypeError);
}

TEST(Server, StopEndsEverySession) {
  base::LogCapture logs;
  Harness h;
  Client c(h.address);
  ASSERT_TRUE(c.Handshake());
  h.server->Stop();
  EXPECT_EQ(h.server->SessionCount(), 0u);
  EXPECT_TRUE(logs.Contains(
      fmt::format("session {} ended (server stopping), endpoint {}", c.session, c.socket->LocalAddr()->String())));
  h.server->Stop();
}

}  // namespace
}  // namespace server
