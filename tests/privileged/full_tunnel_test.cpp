// The tunnel carries the host's traffic: a host beyond the server (its own
// namespace, reached through the server, which forwards and masquerades as
// an operator's server does) answers through the tunnel only; whatever the
// tunnel added to the routing is gone however it ends; and on a host without
// systemd-resolved the host's DNS questions are answered through the tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/netns.h"

namespace {

using namespace std::chrono_literals;

// What a test compares before and after: every route and rule of the
// client, and its nat table.
std::string Routing(const netns::Namespace& ns) {
  return ns.Run({"ip", "-4", "route", "show", "table", "all"}).output + "--\n" +
         ns.Run({"ip", "-4", "rule", "show"}).output + "--\n" + ns.Run({"iptables", "-t", "nat", "-S"}).output;
}

// The client, its server and a host beyond the server. The client's
// default route goes through the server's namespace, as through a home
// router, and the VPN server listens on its far side, so the client reaches
// it only by that default route, as on any real host: the tunnel's own
// datagrams must keep to it while everything else goes into the tunnel.
struct ThreeHosts {
  netns::TwoHosts two;
  std::unique_ptr<netns::Namespace> far;
  netns::Link farLink;        // server .1, far .2
  std::string serverAddress;  // where kivrovpn-server listens: the server's far side
  std::string farAddress;

  [[nodiscard]] base::Status Init(int subnet, int farSubnet) {
    if (auto made = two.Init(subnet); !made) return made;
    auto f = netns::Namespace::Create("far");
    if (!f) return base::Fail(f.error());
    far = std::move(*f);
    auto l = netns::Connect(*two.server, *far, farSubnet);
    if (!l) return base::Fail(l.error());
    farLink = *l;
    serverAddress = farLink.aAddress;
    farAddress = farLink.bAddress;
    for (const netns::Argv& argv : std::vector<netns::Argv>{
             {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
             {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", farLink.aInterface, "-j", "MASQUERADE"}}) {
      if (auto st = two.server->Check(argv); !st) return st;
    }
    return two.client->Check({"ip", "route", "add", "default", "via", two.link.aAddress});
  }

  [[nodiscard]] base::Result<std::unique_ptr<netns::Process>> StartServer() const {
    auto p = netns::Process::Start(*two.server, {KIVRO_SERVER_BIN, "--listen", serverAddress + ":51820"});
    if (!p) return p;
    if (!(*p)->WaitForLog("listening", 5s)) return base::Fail("kivrovpn-server did not start: " + (*p)->Log());
    return p;
  }

  // kivrovpn-tunnel towards the server as 10.9.0.2, with the stand-in
  // resolvectl first on its path unless options say otherwise.
  [[nodiscard]] base::Result<std::unique_ptr<netns::Process>> StartClient(const std::string& port = "51820",
                                                                          netns::Process::Options options = {}) const {
    if (options.pathPrefix.empty()) options.pathPrefix = {two.bin.path()};
    return netns::Process::Start(*two.client, {KIVRO_TUNNEL_BIN, serverAddress, port, "10.9.0.2"}, std::move(options));
  }
};

std::unique_ptr<ThreeHosts> Build(int subnet, int farSubnet) {
  auto t = std::make_unique<ThreeHosts>();
  auto made = t->Init(subnet, farSubnet);
  EXPECT_TRUE(made) << made.error().message();
  return made ? std::move(t) : nullptr;
}

// Every IPv4 frame on one interface of a namespace while it lives, sorted
// into the tunnel's datagrams (UDP between the client and the server's
// port) and everything else.
class Sniffer {
 public:
  Sniffer(const netns::Namespace& ns, const std::string& interface, std::string client, std::string server)
      : client_(inet_addr(client.c_str())), server_(inet_addr(server.c_str())) {
    {
      auto in = ns.Enter();
      if (!in) return;
      fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      sockaddr_ll where{};
      where.sll_family = AF_PACKET;
      where.sll_protocol = htons(ETH_P_ALL);
      where.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
      if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ >= 0) reader_ = std::jthread([this](std::stop_token stop) { Read(stop); });
  }
  ~Sniffer() {
    reader_ = {};
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int tunnel() const { return tunnel_; }
  int other() const { return other_; }
  std::string firstOther() const {
    std::lock_guard lock(mu_);
    return firstOther_;
  }

 private:
  void Read(std::stop_token stop) {
    uint8_t frame[2048];
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, frame, sizeof frame, 0);
      if (n < static_cast<ssize_t>(sizeof(ether_header) + sizeof(iphdr))) continue;
      const auto* eth = reinterpret_cast<const ether_header*>(frame);
      if (ntohs(eth->ether_type) != ETHERTYPE_IP) continue;  // ARP is the link's own
      const auto* ip = reinterpret_cast<const iphdr*>(frame + sizeof(ether_header));
      const bool between =
          (ip->saddr == client_ && ip->daddr == server_) || (ip->saddr == server_ && ip->daddr == client_);
      bool datagram = false;
      if (between && ip->protocol == IPPROTO_UDP) {
        const auto* udp = reinterpret_cast<const udphdr*>(frame + sizeof(ether_header) + ip->ihl * 4);
        datagram = ntohs(udp->source) == 51820 || ntohs(udp->dest) == 51820;
      }
      if (datagram) {
        ++tunnel_;
      } else {
        if (other_++ == 0) {
          std::lock_guard lock(mu_);
          char s[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &ip->saddr, s, sizeof s);
          inet_ntop(AF_INET, &ip->daddr, d, sizeof d);
          firstOther_ = std::string(s) + " -> " + d + " protocol " + std::to_string(ip->protocol);
        }
      }
    }
  }

  uint32_t client_, server_;
  int fd_ = -1;
  std::atomic<int> tunnel_{0}, other_{0};
  mutable std::mutex mu_;
  std::string firstOther_;
  std::jthread reader_;
};

// Killed, a program is gone once its device is: the kernel closes its
// descriptors (the instance lock's among them) as it ends.
void KillAndWait(netns::Process& p, const netns::Namespace& ns) {
  p.Stop(SIGKILL);
  for (int i = 0; i < 100 && ns.Run({"ip", "link", "show", "dev", "kivro0"}).status; ++i) {
    std::this_thread::sleep_for(50ms);
  }
}

bool Pings(const netns::Namespace& ns, const std::string& address, int count) {
  return ns.Run({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", address}).status.has_value();
}

TEST(FullTunnel, AHostBeyondTheServerAnswersThroughTheTunnelOnly) {
  KIVRO_REQUIRE_NETNS();
  auto t = Build(60, 61);
  ASSERT_TRUE(t);
  auto server = t->StartServer();
  ASSERT_TRUE(server) << server.error().message();
  auto iperf = netns::Process::Start(*t->far, {"iperf3", "-s", "-B", t->farAddress});
  ASSERT_TRUE(iperf);
  ASSERT_TRUE(Pings(*t->two.client, t->farAddress, 1)) << "the far host is not reachable without the tunnel";
  const std::string before = Routing(*t->two.client);

  auto client = t->StartClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->WaitForLog("✅ Connected to KivroVPN server", 10s)) << (*client)->Log();
  EXPECT_NE((*client)->Log().find("🧭 All IPv4 traffic routed through the tunnel"), std::string::npos);
  {
    Sniffer sniffer(*t->two.client, t->two.link.bInterface, t->two.link.bAddress, t->serverAddress);
    ASSERT_TRUE(sniffer.ok());
    EXPECT_TRUE(Pings(*t->two.client, t->farAddress, 5)) << (*client)->Log();
    // A megabyte from the far host over TCP.
    auto download = t->two.client->Run({"iperf3", "-c", t->farAddress, "-R", "-n", "1M", "--connect-timeout", "3000"});
    EXPECT_TRUE(download.status) << download.output;
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(sniffer.tunnel(), 10);
    EXPECT_EQ(sniffer.other(), 0) << sniffer.firstOther();
  }
  // The far host sees the server's address, as behind any VPN server.
  EXPECT_EQ((*client)->Stop(SIGTERM), 0) << (*client)->Log();
  EXPECT_EQ(Routing(*t->two.client), before);
  EXPECT_TRUE(Pings(*t->two.client, t->farAddress, 1)) << "the far host is not reachable after the tunnel";
}

TEST(FullTunnel, ANewClientAddressCarriesTheTrafficAgain) {
  KIVRO_REQUIRE_NETNS();
  auto t = Build(68, 69);
  ASSERT_TRUE(t);
  auto server = t->StartServer();
  ASSERT_TRUE(server) << server.error().message();
  auto client = t->StartClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->WaitForLog("✅ Connected to KivroVPN server", 10s)) << (*client)->Log();
  ASSERT_TRUE(Pings(*t->two.client, t->farAddress, 1)) << (*client)->Log();
  // The host moves to a new address (a new lease, say): its default route
  // goes with the old one and comes back with the new.
  const auto& link = t->two.link;
  ASSERT_TRUE(t->two.client->Check({"ip", "addr", "del", link.bAddress + "/24", "dev", link.bInterface}));
  ASSERT_TRUE(t->two.client->Check({"ip", "addr", "add", "198.18.68.3/24", "dev", link.bInterface}));
  ASSERT_TRUE(t->two.client->Check({"ip", "route", "add", "default", "via", link.aAddress}));
  const auto moved = std::chrono::steady_clock::now();
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = t->two.client->Run({"ping", "-c", "1", "-W", "0.2", t->farAddress}).status.has_value();
  }
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - moved).count();
  EXPECT_TRUE(back) << (*client)->Log();
  std::printf("the far host answered again %.1f s after the address changed\n", took);
  EXPECT_EQ((*client)->Stop(SIGTERM), 0) << (*client)->Log();
}

// An `ip` that refuses the commands that hold `refuse` and runs the rest.
std::string RefusingIp(const std::string& dir, const std::string& refuse) {
  const std::string ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  std::ofstream(dir + "/ip") << "#!/bin/sh\ncase \"$*\" in *'" << refuse
                             << "'*) echo 'Error: refused by the test' >&2; exit 2 ;; esac\nexec " << ip << " \"$@\"\n";
  chmod((dir + "/ip").c_str(), 0755);
  return dir;
}

struct FailingStep {
  const char* name;
  const char* refuse;
  const char* text;
};

class FullTunnelStepFails : public ::testing::TestWithParam<FailingStep> {};

TEST_P(FullTunnelStepFails, TheConnectFailsWithItsTextAndLeavesTheRoutingAsItWas) {
  KIVRO_REQUIRE_NETNS();
  auto t = Build(62, 63);
  ASSERT_TRUE(t);
  auto server = t->StartServer();
  ASSERT_TRUE(server) << server.error().message();
  const std::string before = Routing(*t->two.client);
  netns::TempDir refusing;
  netns::Process::Options options;
  options.pathPrefix = {RefusingIp(refusing.path(), GetParam().refuse), t->two.bin.path()};
  auto client = t->StartClient("51820", options);
  ASSERT_TRUE(client);
  auto code = (*client)->Wait(15s);
  ASSERT_TRUE(code.has_value()) << (*client)->Log();
  EXPECT_EQ(*code, 1);
  EXPECT_NE((*client)->Log().find(std::string("kivrovpn-tunnel: ") + GetParam().text +
                                  ": exit status 2, output: Error: refused by the test"),
            std::string::npos)
      << (*client)->Log();
  EXPECT_EQ(Routing(*t->two.client), before);
  EXPECT_FALSE(t->two.client->Run({"ip", "link", "show", "dev", "kivro0"}).status);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FullTunnelStepFails,
    ::testing::Values(FailingStep{"TableRoute", "route replace default", "failed to add the tunnel's default route"},
                      FailingStep{"MarkRule", "fwmark", "failed to add a routing rule"},
                      FailingStep{"SuppressingRule", "rule add pref 19280", "failed to add a routing rule"}),
    [](const auto& info) { return std::string(info.param.name); });

// A resolvectl that fails as it does where systemd-resolved is not running.
std::string NoResolved(const std::string& dir) {
  std::ofstream(dir + "/resolvectl")
      << "#!/bin/sh\necho 'Failed to set DNS configuration: Could not activate remote peer.' >&2\nexit 1\n";
  chmod((dir + "/resolvectl").c_str(), 0755);
  return dir;
}

// A DNS server at 1.1.1.1 in a namespace: every question comes back as an
// answer (the same bytes with the response bit set).
class DnsAnswerer {
 public:
  explicit DnsAnswerer(const netns::Namespace& ns) {
    auto in = ns.Enter();
    if (!in) return;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = inet_addr("1.1.1.1");
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~DnsAnswerer() {
    thread_ = {};
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int answered() const { return answered_; }

 private:
  void Serve(std::stop_token stop) {
    uint8_t buf[512];
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      buf[2] |= 0x80;
      sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      ++answered_;
    }
  }
  int fd_ = -1;
  std::atomic<int> answered_{0};
  std::jthread thread_;
};

// One DNS question to `server`:53 from inside ns, as the host's resolver
// asks the server its resolver file names; true when the answer comes back
// from that address.
bool Asks(const netns::Namespace& ns, const std::string& server) {
  auto in = ns.Enter();
  if (!in) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = inet_addr(server.c_str());
  // ID 0x4b56, recursion desired, one question: example.com A IN.
  const uint8_t question[] = {0x4b, 0x56, 0x01, 0x00, 0,   1, 0,   0,   0,   0, 0, 0, 7, 'e', 'x',
                              'a',  'm',  'p',  'l',  'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  bool answered = false;
  if (sendto(fd, question, sizeof question, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(sizeof question)) {
    pollfd p{fd, POLLIN, 0};
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (poll(&p, 1, 2000) > 0) {
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      answered = n >= 12 && buf[0] == 0x4b && buf[1] == 0x56 && (buf[2] & 0x80) != 0 &&
                 from.sin_addr.s_addr == to.sin_addr.s_addr && from.sin_port == htons(53);
    }
  }
  close(fd);
  return answered;
}

TEST(FullTunnel, WithoutResolvedTheHostsQuestionsAreAnsweredThroughTheTunnelOnly) {
  KIVRO_REQUIRE_NETNS();
  auto t = Build(64, 65);
  ASSERT_TRUE(t);
  // The tunnel's DNS server, beyond the VPN server, as on the internet.
  ASSERT_TRUE(t->far->Check({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
  ASSERT_TRUE(t->two.server->Check({"ip", "route", "add", "1.1.1.1/32", "via", t->farAddress}));
  DnsAnswerer dns(*t->far);
  ASSERT_TRUE(dns.ok());
  auto server = t->StartServer();
  ASSERT_TRUE(server) << server.error().message();
  // The host's resolver asks its router (the server's end of the link), as
  // a resolver file written by NetworkManager says.
  const std::string router = t->two.link.aAddress;
  EXPECT_FALSE(Asks(*t->two.client, router)) << "nothing answers DNS at the router";
  const std::string before = Routing(*t->two.client);
  netns::TempDir noResolved;
  netns::Process::Options options;
  options.pathPrefix = {NoResolved(noResolved.path())};

  auto first = t->StartClient("51820", options);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->WaitForLog("✅ Connected to KivroVPN server", 10s)) << (*first)->Log();
  EXPECT_NE((*first)->Log().find("🌍 DNS Leak Protection ACTIVE (1.1.1.1)"), std::string::npos) << (*first)->Log();
  {
    Sniffer sniffer(*t->two.client, t->two.link.bInterface, t->two.link.bAddress, t->serverAddress);
    ASSERT_TRUE(sniffer.ok());
    EXPECT_TRUE(Asks(*t->two.client, router)) << (*first)->Log();
    EXPECT_TRUE(Asks(*t->two.client, "198.51.100.53")) << "a server on the internet";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sniffer.other(), 0) << sniffer.firstOther();
  }
  EXPECT_EQ(dns.answered(), 2);

  // Killed: the redirection stays (harmless behind the lock) until the next
  // run clears it and puts in its own.
  KillAndWait(**first, *t->two.client);
  auto second = t->StartClient("51820", options);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->WaitForLog("✅ Connected to KivroVPN server", 10s)) << (*second)->Log();
  // The server hands the address to the new session once the old one is
  // shown gone (a few seconds).
  bool answered = false;
  for (int i = 0; i < 8 && !answered; ++i) answered = Asks(*t->two.client, router);
  EXPECT_TRUE(answered) << (*second)->Log();
  EXPECT_EQ((*second)->Stop(SIGTERM), 0) << (*second)->Log();
  EXPECT_EQ(Routing(*t->two.client), before);
}

TEST(FullTunnel, AKilledRunsRoutingIsTakenAwayByTheNextStart) {
  KIVRO_REQUIRE_NETNS();
  auto t = Build(66, 67);
  ASSERT_TRUE(t);
  auto server = t->StartServer();
  ASSERT_TRUE(server) << server.error().message();
  const std::string before = Routing(*t->two.client);
  auto first = t->StartClient();
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->WaitForLog("✅ Connected to KivroVPN server", 10s)) << (*first)->Log();
  KillAndWait(**first, *t->two.client);
  // The rules outlive the process (the table's route goes with the device):
  // harmless, since an empty table passes packets on to the main one.
  EXPECT_NE(Routing(*t->two.client), before);
  // The next start (here: one that fails to connect) removes them first.
  auto second = t->StartClient("51999");
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->WaitForLog("📤 Sending Handshake Packet", 10s)) << (*second)->Log();
  EXPECT_EQ(Routing(*t->two.client), before);
  (*second)->Stop(SIGTERM);
  EXPECT_EQ(Routing(*t->two.client), before);
}

#ifdef KIVRO_SERVICE_BIN
// What the package's removal runs once the unit has stopped: a service that
// was killed and not started again left its lock, routes and DNS
// redirection; all of it goes and the host's own firewall comes back.
TEST(FullTunnel, TheCleanUpAfterAKilledServiceOpensTheHostAsItWas) {
  KIVRO_REQUIRE_NETNS();
  auto t = Build(70, 71);
  ASSERT_TRUE(t);
  ASSERT_TRUE(netns::AddHostFirewall(*t->two.client));
  auto server = t->StartServer();
  ASSERT_TRUE(server) << server.error().message();
  const std::string before = Routing(*t->two.client);
  const std::string table = netns::FilterTable(*t->two.client, "iptables-save");
  netns::TempDir noResolved;
  netns::Process::Options options;
  options.pathPrefix = {NoResolved(noResolved.path())};
  auto client = t->StartClient("51820", options);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->WaitForLog("✅ Connected to KivroVPN server", 10s)) << (*client)->Log();
  KillAndWait(**client, *t->two.client);
  ASSERT_NE(netns::FilterTable(*t->two.client, "iptables-save"), table) << "the lock stays after a kill";

  auto cleanUp = netns::Process::Start(*t->two.client, {KIVRO_SERVICE_BIN, "--clean-up"});
  ASSERT_TRUE(cleanUp);
  EXPECT_EQ((*cleanUp)->Wait(20s), 0) << (*cleanUp)->Log();
  EXPECT_EQ(netns::FilterTable(*t->two.client, "iptables-save"), table) << (*cleanUp)->Log();
  EXPECT_EQ(Routing(*t->two.client), before);
  // Run again, with nothing of ours left, it changes nothing.
  auto again = netns::Process::Start(*t->two.client, {KIVRO_SERVICE_BIN, "--clean-up"});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Wait(20s), 0) << (*again)->Log();
  EXPECT_EQ(netns::FilterTable(*t->two.client, "iptables-save"), table);
  EXPECT_EQ(Routing(*t->two.client), before);
}
#endif

}  // namespace
