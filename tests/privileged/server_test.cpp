// The server program end to end: started in one namespace with a real TUN
// interface, a scripted client in another, the server's kernel answering
// pings that travel sealed through the tunnel.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "privileged/server_attacks.h"
#include "server/test_client.h"
#include "support/ip_packet.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
namespace ip = testsupport::ip;
using Bytes = ip::Packet;

// The attacks below run against this build's server, or against the one
// KIVRO_ATTACKED_SERVER names (an older build, to see what they catch).
std::string AttackedServer() {
  const char* other = std::getenv("KIVRO_ATTACKED_SERVER");
  return other != nullptr && *other != '\0' ? other : KIVRO_SERVER_BIN;
}

TEST(ServerPrivileged, PingThroughTheTunnelAndCleanStop) {
  KIVRO_REQUIRE_NETNS();
  auto srv = netns::Namespace::Create("srv");
  auto cli = netns::Namespace::Create("cli");
  ASSERT_TRUE(srv && cli);
  auto link = netns::Connect(**srv, **cli, 20);
  ASSERT_TRUE(link) << link.error().message();

  auto server = netns::Process::Start(
      **srv, {KIVRO_SERVER_BIN, "--listen", link->aAddress + ":51820", "--tun", "kivros0", "--address", "10.9.0.1/24"});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->WaitForLog("listening on 198.18.20.1:51820, interface kivros0 with 10.9.0.1/24", 10s))
      << (*server)->Log();
  auto addr = (*srv)->Run({"ip", "-o", "-4", "addr", "show", "dev", "kivros0"});
  EXPECT_NE(addr.output.find("inet 10.9.0.1/24"), std::string::npos) << addr.output;

  std::optional<servertest::Client> client;
  {
    auto in = (*cli)->Enter();
    ASSERT_TRUE(in) << in.error().message();
    client.emplace(*base::ResolveUdpAddr(link->aAddress + ":51820"), std::nullopt, base::UdpAddr{});
  }
  ASSERT_TRUE(client->Handshake()) << (*server)->Log();

  for (uint16_t seq = 1; seq <= 3; ++seq) {
    Bytes ping = ip::Ping4("10.9.0.2", "10.9.0.1", seq);
    client->SendData(ping);
    std::optional<Bytes> reply;
    for (int i = 0; i < 10 && !reply; ++i) {
      auto packet = client->Receive(3s);
      ASSERT_TRUE(packet) << "no answer to ping " << seq << "\n" << (*server)->Log();
      auto inner = client->Open(*packet);
      if (inner && ip::IsEchoReply4(*inner, ping)) reply = inner;
    }
    EXPECT_TRUE(reply) << "ping " << seq;
  }

  EXPECT_EQ((*server)->Stop(), 0) << (*server)->Log();
  EXPECT_NE((*server)->Log().find("stopping on SIGTERM"), std::string::npos);
  EXPECT_NE((*server)->Log().find(fmt::format("session {} ended (server stopping)", client->session)),
            std::string::npos);
  EXPECT_FALSE((*srv)->Run({"ip", "link", "show", "kivros0"}).status) << "the interface outlives the server";
}

// Two clients behind one source address (two sockets of one namespace). The
// neighbour sends pings from the first client's tunnel address for 8 s
// while the first is idle, its host answering only the server's probes: no
// reply reaches the neighbour, and the first still has its address. Once
// the first's socket is closed, the neighbour, a client reconnecting from a
// new socket as far as the server can tell, has the address 3 s after the
// first probe that goes unanswered.
TEST(ServerPrivileged, ANeighbourBehindTheSameAddressCannotReadAClientsDownstream) {
  KIVRO_REQUIRE_NETNS();
  auto srv = netns::Namespace::Create("srv");
  auto cli = netns::Namespace::Create("cli");
  ASSERT_TRUE(srv && cli);
  auto link = netns::Connect(**srv, **cli, 21);
  ASSERT_TRUE(link) << link.error().message();
  auto server = netns::Process::Start(
      **srv, {KIVRO_SERVER_BIN, "--listen", link->aAddress + ":51820", "--tun", "kivros0", "--address", "10.9.0.1/24"});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->WaitForLog("listening on", 10s)) << (*server)->Log();

  std::optional<servertest::Client> first, neighbour;
  {
    auto in = (*cli)->Enter();
    ASSERT_TRUE(in) << in.error().message();
    const auto at = *base::ResolveUdpAddr(link->aAddress + ":51820");
    first.emplace(at, std::nullopt, base::UdpAddr{});
    neighbour.emplace(at, std::nullopt, base::UdpAddr{});
  }
  ASSERT_EQ(first->socket->LocalAddr()->IpString(), neighbour->socket->LocalAddr()->IpString());
  ASSERT_TRUE(first->Handshake());
  ASSERT_TRUE(neighbour->Handshake());

  // A ping from 10.9.0.2; whether its sender opened the reply within `limit`.
  uint16_t sequence = 0;
  auto ping = [&](servertest::Client& c, std::chrono::milliseconds limit) {
    const Bytes request = ip::Ping4("10.9.0.2", "10.9.0.1", ++sequence);
    c.SendData(request);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto packet = c.ReceiveData(std::max(left, 1ms));
      if (!packet) return false;
      auto inner = c.Open(*packet);
      if (inner && ip::IsEchoReply4(*inner, request)) return true;
    }
    return false;
  };
  ASSERT_TRUE(ping(*first, 2s)) << (*server)->Log();

  int stolen = 0;
  for (int i = 0; i < 16; ++i) {
    stolen += ping(*neighbour, 250ms);
    (void)first->ReceiveData(250ms);  // its host answers the probes
  }
  EXPECT_EQ(stolen, 0) << (*server)->Log();
  EXPECT_TRUE(ping(*first, 2s)) << "the first still has its address\n" << (*server)->Log();

  first.reset();  // its socket closed
  const auto claimsFrom = std::chrono::steady_clock::now();
  bool taken = false;
  for (int i = 0; i < 40 && !taken; ++i) taken = ping(*neighbour, 250ms);
  const auto took = std::chrono::steady_clock::now() - claimsFrom;
  EXPECT_TRUE(taken) << (*server)->Log();
  EXPECT_LE(took, 5s) << "3 s after a probe, at most one a second";
  std::cout << "a new socket of a closed client's address has its tunnel address after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ((*server)->Stop(), 0) << (*server)->Log();
  EXPECT_NE((*server)->Log().find("ended (replaced by a newer session)"), std::string::npos) << (*server)->Log();
}

// 16 addresses, each a /24 of its own, hold every place of the table: 16
// finished handshakes each and one empty sealed data packet apiece (a
// keepalive within the idle time would hold them for good). Sessions that
// own no tunnel address carry nothing, so a real client gets a place at its
// first attempt: the quietest of them gives way.
TEST(ServerPrivileged, ARealClientGetsInAtOnceWhereEmptyDataPacketsFillTheTable) {
  KIVRO_REQUIRE_NETNS();
  attacks::Bed bed;
  auto st = bed.Init(22, AttackedServer());
  ASSERT_TRUE(st) << st.error().message();
  const auto r = attacks::FillTable(bed, 16, 16, 3);
  std::cout << "table filled by " << r.sessions
            << " sessions of empty data packets; a real client connected: " << (r.connected ? "yes" : "no")
            << ", attempts: " << r.attempts << "\n";
  EXPECT_EQ(r.sessions, 256) << bed.server->Log();
  EXPECT_TRUE(r.connected) << bed.server->Log();
  EXPECT_EQ(r.attempts, 1);
  EXPECT_TRUE(bed.server->WaitForLog("gave way to a new session", 2s)) << "the table was not full\n"
                                                                       << bed.server->Log();
}

// Forged ClientHellos from 256 addresses (16 /24s), 1000 a second spread
// evenly (the server-wide budget's own rate, so that it is spent all second
// long), while a client whose endpoint carried data re-handshakes from it,
// six times, over a path of 150 ms: the hundred or so hellos answered
// meanwhile would push an untrusted half-open handshake out of the 64 slots
// before its ClientFinish came, but each finishes at its first or second
// attempt of a second. A client the server never heard from is told apart
// only by the budget's limits per address and prefix: its attempts are
// printed, not checked.
TEST(ServerPrivileged, AReturningClientHandshakesThroughAFloodOfForgedHellos) {
  KIVRO_REQUIRE_NETNS();
  attacks::Bed bed;
  auto st = bed.Init(23, AttackedServer());
  ASSERT_TRUE(st) << st.error().message();
  const auto r = attacks::FloodHellos(bed, 256, 1000, 6, 5, 1s, 150ms);
  ASSERT_EQ(r.returning.size(), 6u) << "the client did not connect before the flood\n" << bed.server->Log();
  std::cout << "forged hellos a second: " << static_cast<int>(r.sentPerSecond) << "; attempts of the returning client:";
  for (int attempts : r.returning) std::cout << " " << attempts;
  std::cout << "; of a new client: " << r.newcomer << "\n" << r.lastLoadLine << "\n";
  EXPECT_GT(r.sentPerSecond, 900);
  EXPECT_FALSE(r.lastLoadLine.empty()) << "the flood did not load the server";
  for (int attempts : r.returning) {
    EXPECT_GE(attempts, 1) << "no attempt finished";
    EXPECT_LE(attempts, 2);
  }
}

// A client's first ping, sent again from a new address once 100,000 later
// packets have pushed it out of the replay record and the client has been
// idle 2.5 s: it opens as new, but the new address gets only the probe (a
// keepalive and an echo request it cannot answer). The session stays, and
// the client's next ping is answered.
TEST(ServerPrivileged, AnOldPacketSentAgainFromANewAddressMovesNothing) {
  KIVRO_REQUIRE_NETNS();
  attacks::Bed bed;
  auto st = bed.Init(24, AttackedServer());
  ASSERT_TRUE(st) << st.error().message();
  const auto r = attacks::ReplayOldPacket(bed, 100000, 2500ms);
  std::cout << "old packet from a new address: moved " << (r.moved ? "yes" : "no") << ", datagrams there "
            << r.atAttacker << " (" << r.downstream << " of the client's traffic), the client's next ping answered "
            << (r.clientAnswered ? "yes" : "no") << "\n";
  ASSERT_LE(r.drops, 100000u - 65536u) << "the record may still hold the first packet";
  EXPECT_GE(r.atAttacker, 1) << "the old packet did not open as new\n" << bed.server->Log();
  EXPECT_FALSE(r.moved) << bed.server->Log();
  EXPECT_EQ(r.downstream, 0);
  EXPECT_TRUE(r.clientAnswered) << bed.server->Log();
}

// 16 sessions of 66,000 empty data packets each would take 28 MiB of replay
// records at 1.75 MiB each; under --max-nonce-memory 4 the server's
// resident set grows by less than 4 MiB and a bit, and its start-up line
// states that worst case.
TEST(ServerPrivileged, ReplayRecordsStayUnderTheirCap) {
  KIVRO_REQUIRE_NETNS();
  attacks::Bed bed;
  auto st = bed.Init(25, AttackedServer(), {"--max-nonce-memory", "4"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(bed.server->Log().find(
                "replay records: at most 4 MiB in all for 256 sessions and 64 handshakes (--max-nonce-memory 4)"),
            std::string::npos)
      << bed.server->Log();
  const auto r = attacks::FillReplayRecords(bed, 16, 66000);
  ASSERT_GT(r.rssBeforeKiB, 0) << bed.server->Log();
  const long growth = r.rssAfterKiB - r.rssBeforeKiB;
  std::cout << "16 sessions x 66,000 packets under a 4 MiB cap: the server grew " << growth << " KiB (" << r.drops
            << " datagrams dropped)\n";
  // Even a third lost leaves records far past the cap.
  ASSERT_LT(r.drops, 16u * 66000u / 3) << "the records were not filled";
  EXPECT_LT(growth, 6 * 1024);
}

}  // namespace
