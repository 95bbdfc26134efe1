// The TUN manager against the real kernel, inside a namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "support/ip_packet.h"
#include "support/netns.h"
#include "tun/manager.h"

namespace {

using namespace std::chrono_literals;
namespace ip = testsupport::ip;
using Bytes = ip::Packet;
using ip::Ping4;
using ip::Ping6;

// The first packet read within `limit` that `match` accepts; the kernel may
// send other packets (IPv6 neighbour and router traffic) into the interface.
template <typename Match>
std::optional<Bytes> ReadUntil(tun::Manager& m, Match match, std::chrono::milliseconds limit) {
  auto end = base::Clock::now() + limit;
  Bytes buf(2048);
  for (int i = 0; i < 50; ++i) {
    auto n = m.Read(buf, end);
    if (!n) return std::nullopt;
    Bytes pkt(buf.begin(), buf.begin() + static_cast<long>(*n));
    if (match(pkt)) return pkt;
  }
  return std::nullopt;
}

class TunPrivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRO_REQUIRE_NETNS();
    struct stat st;
    if (stat("/dev/net/tun", &st) != 0) GTEST_SKIP() << "no /dev/net/tun on this host";
    auto ns = netns::Namespace::Create("tun");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    auto in = ns_->Enter();
    ASSERT_TRUE(in) << in.error().message();
    in_.emplace(std::move(*in));
  }
  void TearDown() override {
    in_.reset();  // back to the original namespace before it is deleted
    ns_.reset();
  }

  std::string Show(const netns::Argv& argv) {
    auto r = ns_->Run(argv);
    return r.status ? r.output : "failed: " + r.output;
  }

  std::unique_ptr<netns::Namespace> ns_;
  std::optional<netns::Namespace::Entered> in_;
};

TEST_F(TunPrivileged, LifecycleOnTheHost) {
  auto m = tun::NewManager("kivro0", "10.9.0.2");
  ASSERT_TRUE(m) << m.error().message();

  // Open: present, down, no address, the kernel's default MTU.
  std::string link = Show({"ip", "-o", "link", "show", "kivro0"});
  EXPECT_NE(link.find("kivro0"), std::string::npos) << link;
  EXPECT_NE(link.find(" mtu 1500 "), std::string::npos) << link;
  EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
  EXPECT_EQ(link.find("<UP"), std::string::npos) << link;
  EXPECT_EQ(Show({"ip", "-o", "addr", "show", "dev", "kivro0"}).find("inet"), std::string::npos);

  // Configured: address with /24, link up, prefix route.
  ASSERT_TRUE((*m)->Create());
  EXPECT_NE(Show({"ip", "-o", "-4", "addr", "show", "dev", "kivro0"}).find("inet 10.9.0.2/24"), std::string::npos);
  link = Show({"ip", "-o", "link", "show", "kivro0"});
  EXPECT_NE(link.find("UP"), std::string::npos) << link;
  EXPECT_NE(Show({"ip", "route", "show", "dev", "kivro0"}).find("10.9.0.0/24"), std::string::npos);
  // Sized so that a full-size packet, sealed and framed, fits a 1500-byte path.
  EXPECT_NE(link.find(" mtu 1420 "), std::string::npos) << link;
  EXPECT_EQ(tun::kInterfaceMTU, 1420);

  // Closed: the interface is gone with its address.
  (*m)->Close();
  auto gone = ns_->Run({"ip", "link", "show", "kivro0"});
  EXPECT_FALSE(gone.status) << gone.output;
  EXPECT_EQ(Show({"ip", "-o", "-4", "addr"}).find("10.9.0.2"), std::string::npos);
}

TEST_F(TunPrivileged, CreateSetsTheMTUItIsGivenAndZeroKeepsTheKernels) {
  for (auto [mtu, want] : {std::pair{1280, " mtu 1280 "}, std::pair{0, " mtu 1500 "}}) {
    auto m = tun::NewManager("kivro0", "10.9.0.2");
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE((*m)->Create(mtu));
    std::string link = Show({"ip", "-o", "link", "show", "kivro0"});
    EXPECT_NE(link.find(want), std::string::npos) << mtu << ": " << link;
    (*m)->Close();
  }
}

TEST_F(TunPrivileged, ASecondDeviceForTheSameNameIsBusy) {
  auto first = tun::NewManager("kivro0", "10.9.0.2");
  ASSERT_TRUE(first) << first.error().message();
  auto second = tun::NewManager("kivro0", "10.9.0.3");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "failed to create TUN interface: ioctl: device or resource busy");
  EXPECT_EQ(second.error().errnum(), EBUSY);
}

TEST_F(TunPrivileged, CreateFailureLeavesTheDeviceOpen) {
  auto m = tun::NewManager("kivro0", "10.9.0.2/32");
  ASSERT_TRUE(m) << m.error().message();
  auto st = (*m)->Create();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to set IP address: exit status 1, output: ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(ns_->Run({"ip", "link", "show", "kivro0"}).status);
}

TEST_F(TunPrivileged, KernelAnswersAnIPv4PingWrittenToTheDevice) {
  auto m = tun::NewManager("kivro0", "10.9.0.2");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE((*m)->Create());

  Bytes ping = Ping4("10.9.0.5", "10.9.0.2");
  auto w = (*m)->Write(ping);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, ping.size());

  auto reply = ReadUntil(
      **m, [&](const Bytes& p) { return ip::IsEchoReply4(p, ping); }, 3s);
  // A bare IPv4 packet, no packet-information header in front, answered.
  ASSERT_TRUE(reply) << "no echo reply from the kernel";
}

TEST_F(TunPrivileged, IPv6PacketsPassUnchangedBothWays) {
  auto m = tun::NewManager("kivro0", "10.9.0.2");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE((*m)->Create());
  ASSERT_TRUE(ns_->Check({"ip", "-6", "addr", "add", "fd00:9::2/64", "dev", "kivro0", "nodad"}));
  // The kernel installs the address's local route from a work queue, even
  // without duplicate address detection: wait for it, or the ping is dropped.
  bool local = false;
  for (int i = 0; i < 300 && !local; ++i) {
    auto route = ns_->Run({"ip", "-6", "route", "show", "table", "local", "fd00:9::2"});
    local = route.status && !route.output.empty();
    if (!local) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(local) << "fd00:9::2 never became a local address";

  Bytes ping = Ping6("fd00:9::5", "fd00:9::2");
  ASSERT_TRUE((*m)->Write(ping));
  auto reply = ReadUntil(
      **m, [&](const Bytes& p) { return ip::IsEchoReply6(p, ping); }, 3s);
  ASSERT_TRUE(reply) << "no ICMPv6 echo reply from the kernel";
}

}  // namespace
