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

}  // namespace
