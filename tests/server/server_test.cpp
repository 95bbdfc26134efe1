// The server core on loopback, with one end of a SOCK_SEQPACKET pair as its
// TUN device: the test plays both the clients and the kernel.
#include "server/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "server/handshake_slots.h"
#include "server/test_client.h"
#include "support/broken.h"
#include "support/eventually.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using servertest::Bytes;
using servertest::Client;
using servertest::Ip;
using servertest::kLoopback;
using testsupport::ip::IPv4Packet;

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

using testsupport::Eventually;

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
  Bytes up = IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 0xA1);
  c.SendData(up);
  EXPECT_EQ(h.ReadTun(), up);

  // Server to client: sealed under that key, numbered from 1.
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    Bytes down = IPv4Packet(Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), static_cast<uint8_t>(seq), 100 * seq);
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
  a.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1));
  b.SendData(IPv4Packet(Ip(10, 9, 0, 3), Ip(10, 9, 0, 1), 2));
  ASSERT_TRUE(h.ReadTun());
  ASSERT_TRUE(h.ReadTun());

  Bytes toB = IPv4Packet(Ip(10, 9, 0, 1), Ip(10, 9, 0, 3), 0xB0);
  Bytes toA = IPv4Packet(Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), 0xA0);
  Bytes toNobody = IPv4Packet(Ip(10, 9, 0, 1), Ip(10, 9, 0, 99), 0xEE);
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

// The reply address follows a client that has moved: once its old address
// has been quiet for a while, not while it still talks from there.
TEST(Server, ReplyAddressFollowsAClientThatMoved) {
  base::LogCapture logs;
  Settings settings;
  settings.moveAfterQuiet = 300ms;
  settings.serverTunnelAddress = Ip(10, 9, 0, 1);
  Harness h(settings);
  Client c(h.address);
  ASSERT_TRUE(c.Handshake());
  c.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1));
  ASSERT_TRUE(h.ReadTun());
  auto moved = std::move(*base::UdpSocket::Open(base::UdpAddr::V4(kLoopback, 0)));
  c.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 2), moved.get());
  ASSERT_TRUE(h.ReadTun()) << "delivered from the new address at once";
  h.WriteTun(IPv4Packet(Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), 6));
  ASSERT_TRUE(c.Receive()) << "replies still go where the client talked a moment ago";

  std::this_thread::sleep_for(350ms);
  c.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 3), moved.get());
  ASSERT_TRUE(h.ReadTun());
  EXPECT_FALSE(c.ReceiveData(300ms, moved.get())) << "the probe there answered, and nothing else";

  // A keepalive carries no proof of the key: it does not move the session back.
  c.SendKeepalive();
  Bytes down = IPv4Packet(Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), 7);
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
  for (int i = 0; i < 10; ++i) stranger.SendData(IPv4Packet(Ip(10, 9, 0, 7), Ip(10, 9, 0, 1), 1));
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
  c.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1));
  ASSERT_TRUE(h.ReadTun());

  Client forger(h.address);
  forger.session = c.session;
  forger.cipher = std::make_unique<crypto::Cipher>(std::array<uint8_t, 32>{});
  forger.SendData(IPv4Packet(Ip(10, 9, 0, 66), Ip(10, 9, 0, 1), 2));
  EXPECT_FALSE(h.ReadTun(200ms));
  // Neither the endpoint nor the route moved to the forger.
  Bytes down = IPv4Packet(Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), 3);
  h.WriteTun(down);
  auto got = c.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(c.Open(*got), down);
  EXPECT_FALSE(forger.Receive(50ms));
}

// A full table turns nobody away: a finished handshake takes the place of
// the session whose data is oldest, of the network that holds the most.
TEST(Server, AFullTableMakesRoomForAFinishedHandshake) {
  base::LogCapture logs;
  Settings settings;
  settings.maxSessions = 2;
  Harness h(settings);
  Client a(h.address), b(h.address), c(h.address);
  ASSERT_TRUE(a.Handshake());
  ASSERT_TRUE(b.Handshake());
  a.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1));
  ASSERT_TRUE(h.ReadTun());
  b.SendData(IPv4Packet(Ip(10, 9, 0, 3), Ip(10, 9, 0, 1), 2));
  ASSERT_TRUE(h.ReadTun());
  ASSERT_TRUE(c.Handshake());
  c.SendData(IPv4Packet(Ip(10, 9, 0, 4), Ip(10, 9, 0, 1), 3));
  ASSERT_TRUE(h.ReadTun());
  EXPECT_EQ(h.server->SessionCount(), 2u);
  EXPECT_TRUE(Eventually([&] {
    return logs.Contains(fmt::format("session {} ended (gave way to a new session), endpoint {}", a.session,
                                     a.socket->LocalAddr()->String()));
  }));
}

// Sessions of one address that all carry traffic: a further ClientHello
// from there is refused, and the log says so once a second.
TEST(Server, AddressCapRefusesAndSaysSoOnceASecond) {
  base::LogCapture logs;
  Settings settings;
  settings.maxSessionsPerAddress = 2;
  Harness h(settings);
  Client a(h.address), b(h.address), c(h.address);
  ASSERT_TRUE(a.Handshake());
  ASSERT_TRUE(b.Handshake());
  a.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1));
  b.SendData(IPv4Packet(Ip(10, 9, 0, 3), Ip(10, 9, 0, 1), 2));
  ASSERT_TRUE(h.ReadTun());
  ASSERT_TRUE(h.ReadTun());
  EXPECT_FALSE(c.Hello(300ms)) << "the address is full of sessions that carry traffic";
  EXPECT_FALSE(c.Hello(300ms));
  EXPECT_EQ(h.server->SessionCount(), 2u);
  size_t summaries = 0;
  for (const auto& line : logs.Lines()) summaries += line.starts_with("⚠️ handshake load: ");
  EXPECT_EQ(summaries, 1u) << "one summary line, not one per refused ClientHello";
  EXPECT_TRUE(logs.Contains(
      "⚠️ handshake load: 0 half-open handshakes gave way to newer ones, 1 refused (2 sessions, 0 half-open)"));
}

TEST(HandshakeSlots, OneAddressPushesOutOnlyItsOwnOldest) {
  server::HandshakeSlots slots(/*perAddress=*/2, /*total=*/4);
  auto flooder = base::UdpAddr::V4(Ip(198, 18, 0, 9), 1000);
  auto flooderOtherPort = base::UdpAddr::V4(Ip(198, 18, 0, 9), 2000);
  auto client = base::UdpAddr::V4(Ip(198, 18, 0, 2), 1000);
  EXPECT_TRUE(slots.MakeRoom(client).empty());
  slots.Add(1, client);
  EXPECT_TRUE(slots.MakeRoom(flooder).empty());
  slots.Add(2, flooder);
  EXPECT_TRUE(slots.MakeRoom(flooderOtherPort).empty());
  slots.Add(3, flooderOtherPort);
  EXPECT_EQ(slots.MakeRoom(flooder), std::vector<uint32_t>{2}) << "the port does not make a new address";
  slots.Add(4, flooder);
  EXPECT_EQ(slots.MakeRoom(flooder), std::vector<uint32_t>{3});
  slots.Add(5, flooder);
  EXPECT_EQ(slots.Size(), 3u);

  // A full table: the oldest of all gives way.
  auto other = base::UdpAddr::V4(Ip(198, 18, 0, 3), 1000);
  EXPECT_TRUE(slots.MakeRoom(other).empty());
  slots.Add(6, other);
  EXPECT_EQ(slots.MakeRoom(base::UdpAddr::V4(Ip(198, 18, 0, 4), 1)), std::vector<uint32_t>{1});
  slots.Remove(4);  // finished
  slots.Remove(4);  // unknown now: ignored
  EXPECT_EQ(slots.Size(), 2u);
}

// One prefix holds at most its share of the slots; a trusted slot gives
// way to no untrusted ClientHello, however many come: they are refused when
// only trusted slots are left.
TEST(HandshakeSlots, PrefixesShareAndTrustedSlotsStay) {
  using Trust = server::HandshakeSlots::Trust;
  server::HandshakeSlots slots(/*perAddress=*/2, /*total=*/3, /*perPrefix=*/2);
  const auto client = base::UdpAddr::V4(Ip(198, 18, 0, 2), 1000);
  slots.Add(1, client, Trust::kTrusted);
  slots.Add(2, base::UdpAddr::V4(Ip(198, 18, 5, 1), 1));
  slots.Add(3, base::UdpAddr::V4(Ip(198, 18, 5, 2), 1));
  EXPECT_EQ(slots.MakeRoom(base::UdpAddr::V4(Ip(198, 18, 5, 3), 1)), std::vector<uint32_t>{2})
      << "the prefix is full: its oldest gives way";
  slots.Add(4, base::UdpAddr::V4(Ip(198, 18, 5, 3), 1));
  uint32_t id = 5;
  for (int i = 0; i < 10; ++i, ++id) {
    const auto forger = base::UdpAddr::V4(Ip(198, 19, static_cast<int>(id), 1), 1);
    auto gone = slots.MakeRoom(forger);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_NE(gone.front(), 1u) << "the trusted slot stays";
    ASSERT_TRUE(slots.HasRoom(forger));
    slots.Add(id, forger);
  }
  // Only trusted slots left: an untrusted ClientHello, even from the
  // client's own address, finds no room; a trusted one pushes out the oldest.
  slots = server::HandshakeSlots(2, 2, 2);
  slots.Add(1, client, Trust::kTrusted);
  slots.Add(2, base::UdpAddr::V4(Ip(198, 18, 0, 2), 2000), Trust::kTrusted);
  EXPECT_TRUE(slots.MakeRoom(base::UdpAddr::V4(Ip(198, 18, 0, 2), 3000)).empty());
  EXPECT_FALSE(slots.HasRoom(base::UdpAddr::V4(Ip(198, 18, 0, 2), 3000)));
  EXPECT_TRUE(slots.MakeRoom(base::UdpAddr::V4(Ip(203, 0, 113, 1), 1)).empty());
  EXPECT_EQ(slots.MakeRoom(base::UdpAddr::V4(Ip(203, 0, 113, 1), 1), Trust::kTrusted), std::vector<uint32_t>{1});
}

// A captured data packet sent again from elsewhere: not delivered, and the
// session stays where it is.
TEST(Server, ReplayedDataIsDroppedAndMovesNothing) {
  base::LogCapture logs;
  Harness h;
  Client c(h.address);
  ASSERT_TRUE(c.Handshake());
  Bytes captured = c.Seal(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 0x42));
  ASSERT_TRUE(c.socket->SendTo(captured, h.address));
  ASSERT_TRUE(h.ReadTun());

  auto attacker = std::move(*base::UdpSocket::Open(base::UdpAddr::V4(kLoopback, 0)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(attacker->SendTo(captured, h.address));
  ASSERT_TRUE(c.socket->SendTo(captured, h.address));  // and from the client's own address
  EXPECT_FALSE(h.ReadTun(300ms)) << "a copy is never delivered";

  Bytes down = IPv4Packet(Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), 3);
  h.WriteTun(down);
  auto got = c.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(c.Open(*got), down);
  Bytes buf(100);
  EXPECT_FALSE(attacker->ReceiveFrom(buf, h.address, base::Clock::now() + 50ms));
  for (const auto& line : logs.Lines()) EXPECT_FALSE(line.find("moved") != std::string::npos) << line;

  // The next new packet is delivered as usual.
  c.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 0x43));
  EXPECT_TRUE(h.ReadTun());
}

// Another client sends from the victim's tunnel address: dropped, and what
// the kernel routes to that address still goes to the victim, sealed under
// the victim's key.
TEST(Server, InnerSourceSpoofGetsNoOnesTraffic) {
  Harness h;
  Client victim(h.address), attacker(h.address);
  ASSERT_TRUE(victim.Handshake());
  ASSERT_TRUE(attacker.Handshake());
  victim.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1));
  ASSERT_TRUE(h.ReadTun());
  for (int i = 0; i < 3; ++i) attacker.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 0x66));
  EXPECT_FALSE(h.ReadTun(200ms)) << "the attacker's packets with the victim's source are dropped";

  Bytes down = IPv4Packet(Ip(10, 9, 0, 1), Ip(10, 9, 0, 2), 0xD0);
  h.WriteTun(down);
  auto got = victim.ReceiveData();  // past the keepalive that asks whether the victim is still there
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SessionID, victim.session);
  EXPECT_EQ(victim.Open(*got), down);
  EXPECT_FALSE(attacker.Receive(100ms));
}

// A client that only sends hears a keepalive now and then; one that sends
// nothing does not, and neither does one the server is already talking to.
TEST(Server, KeepaliveToOneWayTraffic) {
  Settings settings;
  settings.keepaliveAfter = 200ms;
  settings.sweepInterval = 10ms;
  Harness h(settings);
  Client sender(h.address), quiet(h.address);
  ASSERT_TRUE(sender.Handshake());
  ASSERT_TRUE(quiet.Handshake());

  size_t keepalives = 0;
  const auto start = base::Clock::now();
  while (base::Clock::now() - start < 1100ms) {
    sender.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1));
    (void)h.ReadTun(100ms);
    while (auto got = sender.Receive(0ms)) {
      EXPECT_EQ(got->Type, protocol::PacketTypeKeepalive);
      EXPECT_EQ(got->SessionID, sender.session);
      EXPECT_EQ(got->Payload.size(), 0u);
      ++keepalives;
    }
  }
  const auto spent = base::Clock::now() - start;
  while (sender.Receive(50ms)) ++keepalives;  // one still on its way
  EXPECT_GE(keepalives, 3u) << "about one per 200 ms of one-way traffic";
  EXPECT_LE(keepalives, static_cast<size_t>(spent / 200ms) + 1) << "never more than one per 200 ms";
  EXPECT_FALSE(quiet.Receive(50ms)) << "a session that sends nothing gets nothing";
}

// One address floods ClientHellos; a real client from another address still
// gets its answer on its first or second attempt and its session works.
// Once as fast as the flooder can send (the per-address rate limit drops
// most before any work), once at a pace the server can compute with no rate
// limit (the per-address slots hold).
TEST(Server, ClientHelloFloodFromOneAddressLocksNobodyOut) {
  struct Case {
    const char* name;
    size_t hellosPerAddressPerSecond;
    int burst;  // ClientHellos between pauses of 1 ms
  };
  for (const Case& k : {Case{"fast flood", Settings{}.maxHellosPerAddressPerSecond, 64},
                        Case{"paced flood, no rate limit", 1u << 30, 2}}) {
    SCOPED_TRACE(k.name);
    base::LogCapture logs;
    Settings settings;
    settings.maxHellosPerAddressPerSecond = k.hellosPerAddressPerSecond;
    settings.maxHellosPerPrefixPerSecond =
        std::max(k.hellosPerAddressPerSecond, Settings{}.maxHellosPerPrefixPerSecond);
    Harness h(settings);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread flood([&] {
      auto socket = std::move(*base::UdpSocket::Open(base::UdpAddr::V4(Ip(127, 0, 0, 9), 0)));
      std::vector<Bytes> hellos;
      for (int i = 0; i < 64; ++i) {
        auto key = crypto::PublicKey(*crypto::GeneratePrivateKey());
        hellos.push_back(*protocol::NewHandshakePacket(0, protocol::NewClientHello(*key)->Serialize()).Serialize());
      }
      for (size_t i = 0; !stop && i < 1000000; ++i) {
        (void)socket->SendTo(hellos[i % hellos.size()], h.address);
        if (++sent % k.burst == 0) std::this_thread::sleep_for(1ms);  // bounded by the loopback queue
      }
    });
    const auto floodStart = base::Clock::now();
    while (sent < 500) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);  // let the flood fill the slots first

    Client real(h.address, std::nullopt, base::UdpAddr::V4(Ip(127, 0, 0, 2), 0));
    const auto asked = base::Clock::now();
    // As many attempts as the real client makes: on a loaded machine the
    // kernel may drop one ClientHello from the full queue, as a network would.
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) answered = real.Handshake();
    const auto took = base::Clock::now() - asked;
    bool delivered = false;
    // Traffic keeps coming, as through a tunnel: one packet lost in the queue
    // is not the session lost.
    for (int i = 0; answered && i < 50 && !delivered; ++i) {
      real.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 7));
      auto got = h.ReadTun(100ms);
      delivered = got && got->size() == 60 && (*got)[20] == 7;
    }
    stop = true;
    flood.join();
    const auto floodTime = base::Clock::now() - floodStart;
    ASSERT_TRUE(answered) << "no answer in five attempts";
    EXPECT_TRUE(delivered) << "the real client's session survived the flood";
    std::cout << k.name << ": the real client's handshake took "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us; the flood sent "
              << sent.load() << " ClientHellos in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(floodTime).count() << " ms\n";

    size_t summaries = 0;
    for (const auto& line : logs.Lines()) summaries += line.starts_with("⚠️ handshake load: ");
    EXPECT_GE(summaries, 1u);
    EXPECT_LE(summaries, static_cast<size_t>(floodTime / 1s) + 2) << "at most one summary a second";
  }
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

  idle.SendData(IPv4Packet(Ip(10, 9, 0, 2), Ip(10, 9, 0, 1), 1));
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

// A server whose device or whose socket fails every call at once: a
// directory stands in for it (support/broken.h), as in the client's pump
// tests. The thread that reads it logs each failure and pauses before the
// next try, longer each time.
enum class Broken { kDevice, kSocket };

struct BrokenCase {
  Broken broken;
  std::string_view line;  // the start of the line each failure logs
};
constexpr BrokenCase kBrokenCases[] = {{Broken::kDevice, "⚠️ read tun: "}, {Broken::kSocket, "⚠️ read udp: "}};

std::unique_ptr<Server> BrokenServer(Broken broken, std::chrono::milliseconds first, std::chrono::milliseconds max,
                                     int& peer) {
  auto socket = base::UdpSocket::Open(base::UdpAddr::V4(kLoopback, 0));
  EXPECT_TRUE(socket);
  if (!socket) return nullptr;
  int fds[2] = {-1, -1};
  if (broken == Broken::kDevice) {
    fds[0] = testsupport::OpenDirectory();
  } else {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_TRUE(testsupport::BreakSocketOnPort((*socket)->LocalAddr()->port));
  }
  peer = fds[1];
  auto device = tun::Manager::Adopt(fds[0], "kivros0", "10.9.0.1");
  EXPECT_TRUE(device);
  if (!device) return nullptr;
  Settings settings;
  settings.failurePause = first;
  settings.maxFailurePause = max;
  return std::make_unique<Server>(std::move(*socket), std::move(*device), settings);
}

size_t CountPrefix(const base::LogCapture& logs, std::string_view prefix) {
  size_t n = 0;
  for (const auto& line : logs.Lines()) n += line.starts_with(prefix);
  return n;
}

// A failure after the first comes only after the pause the one before it
// started: six lie at least 0 + 20 + 40 + 80 + 80 ms apart. Without the
// pauses they would follow each other within a millisecond or two.
TEST(ServerBackoff, AFailingDeviceOrSocketIsRetriedAfterGrowingPauses) {
  for (const BrokenCase& c : kBrokenCases) {
    base::LogCapture logs;
    int peer = -1;
    auto server = BrokenServer(c.broken, 20ms, 80ms, peer);
    ASSERT_TRUE(server);
    const auto start = base::Clock::now();
    server->Start();
    ASSERT_TRUE(Eventually([&] { return CountPrefix(logs, c.line) >= 6; })) << c.line;
    EXPECT_GE(base::Clock::now() - start, 220ms) << c.line;
    server->Stop();
    if (peer >= 0) close(peer);
  }
}

TEST(ServerBackoff, StopEndsAPauseAtOnceAndNothingSpinsMeanwhile) {
  for (const BrokenCase& c : kBrokenCases) {
    base::LogCapture logs;
    int peer = -1;
    auto server = BrokenServer(c.broken, 30s, 30s, peer);
    ASSERT_TRUE(server);
    server->Start();
    // The first failure is retried at once, the second starts a long pause
    // (bounded, so that a pause that ignores Stop fails the test in time).
    ASSERT_TRUE(Eventually([&] { return CountPrefix(logs, c.line) >= 2; })) << c.line;
    auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << c.line;
    EXPECT_EQ(CountPrefix(logs, c.line), 2u) << c.line;
    if (peer >= 0) close(peer);
  }
}

}  // namespace
}  // namespace server
