// The TUN manager against the real kernel, inside a namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "netns.h"
#include "tun/manager.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

uint16_t Checksum(const uint8_t* data, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2 != 0) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

const uint8_t kEchoData[] = {'k', 'i', 'v', 'r', 'o', '-', 't', 'u', 'n'};

// IPv4 ICMP echo request src -> dst, id 0x4b56, sequence 1.
Bytes Ping4(const char* src, const char* dst) {
  Bytes p(20 + 8 + sizeof kEchoData, 0);
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  Put16(&p[10], Checksum(p.data(), 20));
  uint8_t* icmp = &p[20];
  icmp[0] = 8;  // echo request
  Put16(&icmp[4], 0x4b56);
  Put16(&icmp[6], 1);
  std::memcpy(&icmp[8], kEchoData, sizeof kEchoData);
  Put16(&icmp[2], Checksum(icmp, 8 + sizeof kEchoData));
  return p;
}

// IPv6 ICMPv6 echo request src -> dst, id 0x4b56, sequence 1.
Bytes Ping6(const char* src, const char* dst) {
  const size_t payload = 8 + sizeof kEchoData;
  Bytes p(40 + payload, 0);
  p[0] = 0x60;
  Put16(&p[4], static_cast<uint16_t>(payload));
  p[6] = 58;  // ICMPv6
  p[7] = 64;  // hop limit
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  uint8_t* icmp = &p[40];
  icmp[0] = 128;  // echo request
  Put16(&icmp[4], 0x4b56);
  Put16(&icmp[6], 1);
  std::memcpy(&icmp[8], kEchoData, sizeof kEchoData);
  // Pseudo-header: both addresses, upper-layer length, next header.
  uint32_t sum = 0;
  for (size_t i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  sum += static_cast<uint32_t>(payload) + 58;
  Put16(&icmp[2], Checksum(icmp, payload, sum));
  return p;
}

// The first packet read within `limit` that `match` accepts; the kernel may
// send other packets (IPv6 neighbour and router traffic) into the interface.
template <typename Match>
std::optional<Bytes> ReadUntil(tun::Manager& m, Match match, std::chrono::milliseconds limit) {
  auto end = base::Clock::now() + limit;
  Bytes buf(2048);
  for (int i = 0; i < 50; ++i) {
    auto n = m.device().Do(POLLIN, end, [&](int fd) { return ::read(fd, buf.data(), buf.size()); });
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

  // Open: present, down, no address.
  std::string link = Show({"ip", "-o", "link", "show", "kivro0"});
  EXPECT_NE(link.find("kivro0"), std::string::npos) << link;
  EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
  EXPECT_EQ(link.find("<UP"), std::string::npos) << link;
  EXPECT_EQ(Show({"ip", "-o", "addr", "show", "dev", "kivro0"}).find("inet"), std::string::npos);

  // Configured: address with /24, link up, prefix route.
  ASSERT_TRUE((*m)->Create());
  EXPECT_NE(Show({"ip", "-o", "-4", "addr", "show", "dev", "kivro0"}).find("inet 10.9.0.2/24"), std::string::npos);
  link = Show({"ip", "-o", "link", "show", "kivro0"});
  EXPECT_NE(link.find("UP"), std::string::npos) << link;
  EXPECT_NE(Show({"ip", "route", "show", "dev", "kivro0"}).find("10.9.0.0/24"), std::string::npos);
  // The kernel's default MTU for a new TUN interface is left alone.
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;

  // Closed: the interface is gone with its address.
  (*m)->Close();
  auto gone = ns_->Run({"ip", "link", "show", "kivro0"});
  EXPECT_FALSE(gone.status) << gone.output;
  EXPECT_EQ(Show({"ip", "-o", "-4", "addr"}).find("10.9.0.2"), std::string::npos);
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
      **m, [](const Bytes& p) { return p.size() >= 28 && p[0] >> 4 == 4 && p[9] == 1 && p[20] == 0; }, 3s);
  ASSERT_TRUE(reply) << "no echo reply from the kernel";
  // A bare IPv4 packet: no packet-information header in front.
  EXPECT_EQ((*reply)[0], 0x45);
  EXPECT_EQ(Bytes(reply->begin() + 12, reply->begin() + 16), Bytes(ping.begin() + 16, ping.begin() + 20));
  EXPECT_EQ(Bytes(reply->begin() + 16, reply->begin() + 20), Bytes(ping.begin() + 12, ping.begin() + 16));
  EXPECT_EQ(Bytes(reply->begin() + 24, reply->end()), Bytes(ping.begin() + 24, ping.end()));  // id, seq, data
}

TEST_F(TunPrivileged, IPv6PacketsPassUnchangedBothWays) {
  auto m = tun::NewManager("kivro0", "10.9.0.2");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE((*m)->Create());
  ASSERT_TRUE(ns_->Check({"ip", "-6", "addr", "add", "fd00:9::2/64", "dev", "kivro0", "nodad"}));

  Bytes ping = Ping6("fd00:9::5", "fd00:9::2");
  ASSERT_TRUE((*m)->Write(ping));
  auto reply = ReadUntil(
      **m, [](const Bytes& p) { return p.size() >= 48 && p[0] >> 4 == 6 && p[6] == 58 && p[40] == 129; }, 3s);
  ASSERT_TRUE(reply) << "no ICMPv6 echo reply from the kernel";
  EXPECT_EQ(reply->size(), ping.size());
  EXPECT_EQ(Bytes(reply->begin() + 8, reply->begin() + 24), Bytes(ping.begin() + 24, ping.begin() + 40));
  EXPECT_EQ(Bytes(reply->begin() + 24, reply->begin() + 40), Bytes(ping.begin() + 8, ping.begin() + 24));
  EXPECT_EQ(Bytes(reply->begin() + 44, reply->end()), Bytes(ping.begin() + 44, ping.end()));
}

}  // namespace
