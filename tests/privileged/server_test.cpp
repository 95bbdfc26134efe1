// The server program end to end: started in one namespace with a real TUN
// interface, a scripted client in another, the server's kernel answering
// pings that travel sealed through the tunnel.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "server/test_client.h"
#include "support/ip_packet.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
namespace ip = testsupport::ip;
using Bytes = ip::Packet;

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

}  // namespace
