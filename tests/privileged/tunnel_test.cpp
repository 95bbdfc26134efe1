// The tunnel for real: kivrovpn-server in one namespace, the headless client
// in another, a veth pair between them, the kernel's TUN devices and
// iptables inside the client's namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/udp.h"
#include "crypto/x25519.h"
#include "firewall/killswitch_linux.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;

const std::string kOpenTable = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n";

using Topology = netns::TwoHosts;

std::unique_ptr<Topology> Build(int subnet) {
  auto t = std::make_unique<Topology>();
  auto made = t->Init(subnet);
  EXPECT_TRUE(made) << made.error().message();
  return made ? std::move(t) : nullptr;
}

std::unique_ptr<netns::Process> StartServer(Topology& t) {
  auto p = t.StartServer();
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

std::unique_ptr<netns::Process> StartClient(Topology& t, const std::string& port = "51820",
                                            netns::Process::Options options = {}) {
  auto p = t.StartClient(port, std::move(options));
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

using netns::FilterTable;

// Where the kill switches keep the namespace's IPv4 table while locked.
std::string SaveFile(const netns::Namespace& ns) {
  auto id = ns.Id();
  EXPECT_TRUE(id) << id.error().message();
  return firewall::RecordPath(firewall::kSaveFolder, id.value_or("?"), firewall::Family::kIPv4);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The log's messages without the date and time prefix.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 20 && line[4] == '/' && line[13] == ':') out.push_back(line.substr(20));
  }
  return out;
}

// The program a Process runs: the only child of its `timeout`, which `ip
// netns exec` became. 0 when there is none.
pid_t ProgramOf(const netns::Process& p) {
  const std::string task = std::to_string(p.pid());
  std::ifstream in("/proc/" + task + "/task/" + task + "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

// User plus system CPU time of every thread of a process so far.
std::chrono::duration<double> CpuTime(pid_t pid) {
  std::string stat = netns::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::duration<double>(-1);
  // After the name: state (field 3) ... utime (14), stime (15).
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return std::chrono::duration<double>(static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// Server and client up; members die client first, namespaces last.
struct Running {
  std::unique_ptr<Topology> t;
  std::unique_ptr<netns::Process> server, client;
};

std::optional<Running> Up(int subnet) {
  Running r;
  r.t = Build(subnet);
  if (!r.t) return std::nullopt;
  r.server = StartServer(*r.t);
  if (!r.server) return std::nullopt;
  r.client = StartClient(*r.t);
  if (!r.client) return std::nullopt;
  if (!r.client->WaitForLog("✅ Connected to KivroVPN server", 10s)) {
    ADD_FAILURE() << r.client->Log();
    return std::nullopt;
  }
  return r;
}

TEST(TunnelEndToEnd, UpPingDown) {
  KIVRO_REQUIRE_NETNS();
  auto up = Up(21);
  ASSERT_TRUE(up);
  auto& [t, server, client] = *up;

  auto addr = t->client->Run({"ip", "-o", "addr", "show", "dev", "kivro0"});
  EXPECT_NE(addr.output.find("inet 10.9.0.2/24"), std::string::npos) << addr.output;
  auto link = t->client->Run({"ip", "-o", "link", "show", "dev", "kivro0"});
  EXPECT_NE(link.output.find(",UP"), std::string::npos) << link.output;
  EXPECT_NE(link.output.find(" mtu 1420 "), std::string::npos) << link.output;

  const std::string srv = t->link.aAddress;
  auto rules = t->client->Run({"iptables", "-S"});
  EXPECT_EQ(rules.output,
            "-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT DROP\n"
            "-A INPUT -i lo -j ACCEPT\n"
            "-A INPUT -s " +
                srv +
                "/32 -p udp -m udp --sport 51820 -j ACCEPT\n"
                "-A INPUT -i kivro0 -j ACCEPT\n"
                "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
                "-A OUTPUT -o lo -j ACCEPT\n"
                "-A OUTPUT -d " +
                srv +
                "/32 -p udp -m udp --dport 51820 -j ACCEPT\n"
                "-A OUTPUT -o kivro0 -j ACCEPT\n");
  EXPECT_EQ(t->client->Run({"ip6tables", "-S"}).output,
            "-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT DROP\n"
            "-A INPUT -i lo -j ACCEPT\n"
            "-A INPUT -i kivro0 -j ACCEPT\n"
            "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
            "-A OUTPUT -o lo -j ACCEPT\n"
            "-A OUTPUT -o kivro0 -j ACCEPT\n");
  EXPECT_TRUE(Exists(SaveFile(*t->client)));
  EXPECT_EQ(netns::ReadFile(t->resolvectlLog), "dns kivro0 1.1.1.1\ndomain kivro0 ~.\n");

  auto ping = t->client->Run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.9.0.1"});
  EXPECT_TRUE(ping.status) << ping.output << client->Log() << server->Log();
  EXPECT_NE(ping.output.find(" 0% packet loss"), std::string::npos) << ping.output;
  // A full-size packet (1392 + 8 + 20 = 1420 bytes, never fragmented) passes
  // both ways: sealed and framed it is a 1492-byte datagram on the 1500-byte veth.
  auto full = t->client->Run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "-s", "1392", "-M", "do", "10.9.0.1"});
  EXPECT_TRUE(full.status) << full.output << client->Log() << server->Log();
  EXPECT_NE(full.output.find(" 0% packet loss"), std::string::npos) << full.output;
  // One byte more does not fit the interface.
  auto over = t->client->Run({"ping", "-c", "1", "-W", "1", "-s", "1393", "-M", "do", "10.9.0.1"});
  EXPECT_FALSE(over.status) << over.output;
  // Outside the tunnel the kill switch drops everything.
  auto direct = t->client->Run({"ping", "-c", "1", "-W", "1", srv});
  EXPECT_FALSE(direct.status);

  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_FALSE(t->client->Run({"ip", "link", "show", "dev", "kivro0"}).status) << "interface removed";
  EXPECT_EQ(t->client->Run({"iptables", "-S"}).output, kOpenTable) << client->Log();
  EXPECT_EQ(t->client->Run({"ip6tables", "-S"}).output, kOpenTable) << client->Log();
  EXPECT_FALSE(Exists(SaveFile(*t->client)));

  // The log reads in the order of the connect and disconnect sequences.
  std::vector<std::string> order = {"🔌 Connecting to KivroVPN server...",  "🛡️ Brenmar Killswitch ENABLED",
                                    "📡 UDP local addr: 0.0.0.0:",          "🤝 Performing handshake...",
                                    "✅ Handshake complete - Session ID: ", "🌍 DNS Leak Protection ACTIVE (1.1.1.1)",
                                    "✅ Connected to KivroVPN server",      "🔌 Disconnecting from KivroVPN...",
                                    "🛡️ Brenmar Killswitch DISABLED", "✅ Disconnected"};
  auto messages = Messages(client->Log());
  size_t at = 0;
  for (const auto& m : messages) {
    if (at < order.size() && m.starts_with(order[at])) ++at;
  }
  EXPECT_EQ(at, order.size()) << client->Log();
}

TEST(TunnelEndToEnd, SilentServerFailsAfterFiveHellosAndOpensTheFilterAgain) {
  KIVRO_REQUIRE_NETNS();
  auto t = Build(22);
  ASSERT_TRUE(t);
  const std::string routing = t->client->Run({"ip", "-4", "route", "show", "table", "all"}).output +
                              t->client->Run({"ip", "-4", "rule", "show"}).output;
  // Nothing listens on the port: five waits of three seconds.
  auto client = StartClient(*t, "51999");
  ASSERT_TRUE(client);
  auto code = client->Wait(25s);
  ASSERT_TRUE(code.has_value()) << client->Log();
  EXPECT_EQ(*code, 1);
  auto messages = Messages(client->Log());
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("📤 Sending Handshake Packet (83 bytes)"); }),
            5);
  EXPECT_NE(client->Log().find("handshake failed: handshake failed after 5 attempts: "), std::string::npos)
      << client->Log();
  EXPECT_EQ(t->client->Run({"iptables", "-S"}).output, kOpenTable);
  EXPECT_FALSE(t->client->Run({"ip", "link", "show", "dev", "kivro0"}).status);
  EXPECT_EQ(t->client->Run({"ip", "-4", "route", "show", "table", "all"}).output +
                t->client->Run({"ip", "-4", "rule", "show"}).output,
            routing);
}

TEST(TunnelEndToEnd, HostWithoutIptablesOrResolvectlConnectsWithWarnings) {
  KIVRO_REQUIRE_NETNS();
  auto t = Build(23);
  ASSERT_TRUE(t);
  auto server = StartServer(*t);
  ASSERT_TRUE(server);
  // A search path that holds `ip` and nothing else of ours.
  netns::TempDir only;
  ASSERT_EQ(symlink("/usr/sbin/ip", (only.path() + "/ip").c_str()), 0);
  netns::Process::Options options;
  options.pathPrefix = {only.path()};
  options.env = {"PATH=" + only.path()};
  auto client = StartClient(*t, "51820", options);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForLog("✅ Connected to KivroVPN server", 10s)) << client->Log();
  std::string log = client->Log();
  EXPECT_NE(log.find("⚠️ Failed to enable Killswitch: failed to run [iptables -P INPUT DROP]: , exec: "
                     "\"iptables\": executable file not found in $PATH"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("⚠️ Failed to set DNS: failed to set DNS via resolvectl: exec: \"resolvectl\""),
            std::string::npos)
      << log;
  auto ping = t->client->Run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.9.0.1"});
  EXPECT_TRUE(ping.status) << ping.output;

  // The panel kill switch, with nothing else locking: it lets the tunnel's
  // interface and the server's address through, and gives the table back.
  {
    auto in = t->client->Enter();
    ASSERT_TRUE(in) << in.error().message();
    auto on = firewall::EnablePanelKillSwitch("kivro0", t->link.aAddress);
    ASSERT_TRUE(on) << on.error().message();
  }
  EXPECT_NE(t->client->Run({"iptables", "-S", "OUTPUT"}).output.find("-P OUTPUT DROP"), std::string::npos);
  ping = t->client->Run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.9.0.1"});
  EXPECT_TRUE(ping.status) << ping.output;
  {
    auto in = t->client->Enter();
    ASSERT_TRUE(in) << in.error().message();
    auto off = firewall::DisablePanelKillSwitch();
    ASSERT_TRUE(off) << off.error().message();
  }
  EXPECT_EQ(t->client->Run({"iptables", "-S"}).output, kOpenTable);
  EXPECT_EQ(client->Stop(SIGINT), 0);
  EXPECT_NE(client->Log().find("⚠️ Failed to disable Killswitch: "), std::string::npos);
}

// A host with IPv6 and a firewall of its own: while up, IPv6 and IPv4
// outside the tunnel are dropped; after disconnect both tables are as before.
TEST(TunnelEndToEnd, HostFirewallSurvivesAndIPv6IsLocked) {
  KIVRO_REQUIRE_NETNS();
  auto t = Build(26);
  ASSERT_TRUE(t);
  // IPv6 on the link, from the benchmarking range.
  const std::string server6 = "2001:2:0:26::1";
  ASSERT_TRUE(t->server->Check({"ip", "addr", "add", server6 + "/64", "dev", t->link.aInterface, "nodad"}));
  ASSERT_TRUE(t->client->Check({"ip", "addr", "add", "2001:2:0:26::2/64", "dev", t->link.bInterface, "nodad"}));
  const netns::Argv ping6 = {"ping", "-6", "-c", "1", "-W", "1", server6};
  auto reach = t->client->Run(ping6);
  ASSERT_TRUE(reach.status) << reach.output;
  ASSERT_TRUE(netns::AddHostFirewall(*t->client));
  const std::string before4 = FilterTable(*t->client, "iptables-save");
  const std::string before6 = FilterTable(*t->client, "ip6tables-save");

  auto server = StartServer(*t);
  ASSERT_TRUE(server);
  auto client = StartClient(*t);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForLog("✅ Connected to KivroVPN server", 10s)) << client->Log();

  EXPECT_FALSE(t->client->Run(ping6).status) << "IPv6 outside the tunnel";
  EXPECT_FALSE(t->client->Run({"ping", "-c", "1", "-W", "1", t->link.aAddress}).status) << "IPv4 outside the tunnel";
  auto ping = t->client->Run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.9.0.1"});
  EXPECT_TRUE(ping.status) << ping.output << client->Log();

  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_EQ(FilterTable(*t->client, "iptables-save"), before4);
  EXPECT_EQ(FilterTable(*t->client, "ip6tables-save"), before6);
  EXPECT_NE(before6.find(":FORWARD DROP"), std::string::npos) << before6;
  EXPECT_FALSE(Exists(SaveFile(*t->client)));
  EXPECT_TRUE(t->client->Run(ping6).status);
}

// The panel kill switch turned on while the tunnel is up shares the tunnel's
// save: the tunnel still carries traffic, and the tunnel, turned off last,
// gives the host its tables back.
TEST(TunnelEndToEnd, PanelKillSwitchWhileUp) {
  KIVRO_REQUIRE_NETNS();
  auto up = Up(27);
  ASSERT_TRUE(up);
  auto& [t, server, client] = *up;
  {
    auto in = t->client->Enter();
    ASSERT_TRUE(in) << in.error().message();
    auto on = firewall::EnablePanelKillSwitch("kivro0", t->link.aAddress);
    ASSERT_TRUE(on) << on.error().message();
  }
  auto ping = t->client->Run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.9.0.1"});
  EXPECT_TRUE(ping.status) << ping.output << client->Log();
  {
    auto in = t->client->Enter();
    ASSERT_TRUE(in) << in.error().message();
    auto off = firewall::DisablePanelKillSwitch();
    ASSERT_TRUE(off) << off.error().message();
  }
  EXPECT_TRUE(Exists(SaveFile(*t->client))) << "the tunnel still holds the save";
  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_EQ(t->client->Run({"iptables", "-S"}).output, kOpenTable);
  EXPECT_EQ(t->client->Run({"ip6tables", "-S"}).output, kOpenTable);
  EXPECT_FALSE(Exists(SaveFile(*t->client)));
}

TEST(TunnelEndToEnd, ServerGoneLeavesTheClientUpAndLogging) {
  KIVRO_REQUIRE_NETNS();
  auto up = Up(24);
  ASSERT_TRUE(up);
  auto& [t, server, client] = *up;
  server->Stop(SIGKILL);
  auto before = client->Log().size();
  t->client->Run({"ping", "-c", "2", "-i", "0.2", "-W", "1", "10.9.0.1"});
  EXPECT_FALSE(client->Wait(200ms).has_value()) << "still running";
  EXPECT_NE(client->Log().find("📤 Read 84 bytes from TUN", before), std::string::npos) << client->Log();
  EXPECT_TRUE(t->client->Run({"ip", "link", "show", "dev", "kivro0"}).status);
  EXPECT_EQ(client->Stop(SIGTERM), 0);
}

TEST(TunnelEndToEnd, InterfaceDeletedFromOutsideLeavesTheClientIdleAndDisconnectPrompt) {
  KIVRO_REQUIRE_NETNS();
  auto up = Up(26);
  ASSERT_TRUE(up);
  auto& [t, server, client] = *up;
  const pid_t program = ProgramOf(*client);
  ASSERT_GT(program, 0);
  ASSERT_TRUE(t->client->Check({"ip", "link", "del", "kivro0"}));
  const std::string readError = "TUN read error: read tun: ";
  ASSERT_TRUE(client->WaitForLog(readError, 5s)) << client->Log();

  // Three seconds in which the client must stay up; a pump spinning on the
  // dead device would burn a core (its fair share of one, on a busy host)
  // and log thousands of lines.
  const auto cpuBefore = CpuTime(program);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->Wait(3s).has_value()) << client->Log();
  const auto cpu = CpuTime(program) - cpuBefore;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - before;
  EXPECT_LT(cpu.count(), 0.1 * wall.count()) << cpu.count() << " s of CPU in " << wall.count() << " s";
  auto messages = Messages(client->Log());
  auto failures =
      std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(readError); });
  // A few in the first second, then about one a second.
  EXPECT_GE(failures, 3);
  EXPECT_LE(failures, 15) << client->Log();

  // Disconnect leaves the pause at once: the program ends by itself, well
  // within the grace before it would be killed.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  EXPECT_NE(client->Log().find("✅ Disconnected"), std::string::npos) << client->Log();
  EXPECT_EQ(t->client->Run({"iptables", "-S"}).output, kOpenTable);
}

TEST(TunnelEndToEnd, TenThousandPingsWithoutLoss) {
  KIVRO_REQUIRE_NETNS();
  auto up = Up(25);
  ASSERT_TRUE(up);
  auto& [t, server, client] = *up;
  // Flood ping sends the next echo as soon as the reply is in (or every 10 ms).
  auto ping = t->client->Run({"timeout", "60", "ping", "-f", "-c", "10000", "-W", "1", "10.9.0.1"});
  EXPECT_TRUE(ping.status) << ping.output;
  EXPECT_NE(ping.output.find("10000 packets transmitted, 10000 received"), std::string::npos) << ping.output;
  EXPECT_EQ(client->Stop(SIGTERM), 0);
}

// The filter table's rules without the packet counters, which traffic moves.
std::string FilterRules(netns::Namespace& ns) {
  auto saved = ns.Run({"iptables-save", "-t", "filter"});
  std::istringstream in(saved.output);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    out += std::regex_replace(line, std::regex(R"( \[\d+:\d+\]$)"), "") + "\n";
  }
  return out;
}

double UnixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Times (Unix seconds) of the echo replies in the log of `ping -D`.
std::vector<double> ReplyTimes(const std::string& log) {
  std::vector<double> out;
  std::istringstream in(log);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, std::regex(R"(^\[(\d+\.\d+)\] \d+ bytes from)"))) out.push_back(std::stod(m[1]));
  }
  return out;
}

// The server forgets every session (killed, started again); the client,
// still sending, runs a new handshake and traffic flows again, while the
// interface and the filter table stay exactly as they were.
TEST(TunnelEndToEnd, ServerRestartIsRecoveredByANewHandshake) {
  KIVRO_REQUIRE_NETNS();
  auto up = Up(26);
  ASSERT_TRUE(up);
  auto& [t, server, client] = *up;
  const std::string interfaceBefore = t->client->Run({"ip", "addr", "show", "kivro0"}).output;
  const std::string rulesBefore = FilterRules(*t->client);
  ASSERT_NE(rulesBefore.find("-A OUTPUT -o kivro0 -j ACCEPT"), std::string::npos) << rulesBefore;

  auto ping = netns::Process::Start(*t->client, {"ping", "-D", "-i", "0.2", "-W", "1", "-w", "60", "10.9.0.1"});
  ASSERT_TRUE(ping) << ping.error().message();
  ASSERT_TRUE((*ping)->WaitForLog("bytes from", 5s)) << (*ping)->Log();

  server->Stop(SIGKILL);
  server.reset();
  // The killed server is `timeout`'s child: it may still be releasing its
  // port for a moment after `timeout` itself has been reaped.
  auto again = t->StartServer();
  for (int i = 0; i < 30 && !again && again.error().message().find("address already in use") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(100ms);
    again = t->StartServer();
  }
  ASSERT_TRUE(again) << again.error().message();
  server = std::move(*again);
  const double restarted = UnixNow();

  ASSERT_TRUE(client->WaitForLog("🔄 Session re-established - Session ID: ", 25s)) << client->Log();
  std::optional<double> recovered;
  for (int i = 0; i < 100 && !recovered; ++i) {
    for (double at : ReplyTimes((*ping)->Log())) {
      if (at > restarted) {
        recovered = at;
        break;
      }
    }
    if (!recovered) std::this_thread::sleep_for(50ms);
  }
  (*ping)->Stop(SIGINT);
  ASSERT_TRUE(recovered) << (*ping)->Log() << client->Log();
  std::printf("traffic flowed again %.1f s after the server restarted\n", *recovered - restarted);
  EXPECT_LT(*recovered - restarted, 20.0);

  EXPECT_EQ(t->client->Run({"ip", "addr", "show", "kivro0"}).output, interfaceBefore);
  EXPECT_EQ(FilterRules(*t->client), rulesBefore);
  auto messages = Messages(client->Log());
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("🛡️ Brenmar Killswitch"); }),
            1)
      << "the kill switch was set once";
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "🌍 DNS Leak Protection ACTIVE (1.1.1.1)"), 1);
  EXPECT_EQ(netns::ReadFile(t->resolvectlLog), "dns kivro0 1.1.1.1\ndomain kivro0 ~.\n");
  auto check = t->client->Run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.9.0.1"});
  EXPECT_TRUE(check.status) << check.output;
  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
}

// A re-handshake that waits for a server that is gone ends at once when the
// tunnel is taken down.
TEST(TunnelEndToEnd, StopDuringAReHandshakeIsPrompt) {
  KIVRO_REQUIRE_NETNS();
  auto up = Up(27);
  ASSERT_TRUE(up);
  auto& [t, server, client] = *up;
  server->Stop(SIGKILL);
  auto ping = netns::Process::Start(*t->client, {"ping", "-i", "0.5", "-W", "1", "-w", "40", "10.9.0.1"});
  ASSERT_TRUE(ping) << ping.error().message();
  // The first handshake's line came at connect; wait for the second one.
  for (int i = 0; i < 250; ++i) {
    auto messages = Messages(client->Log());
    if (std::count(messages.begin(), messages.end(), "🤝 Performing handshake...") >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  auto messages = Messages(client->Log());
  ASSERT_EQ(std::count(messages.begin(), messages.end(), "🤝 Performing handshake..."), 2) << client->Log();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_FALSE(t->client->Run({"ip", "link", "show", "dev", "kivro0"}).status) << "interface removed";
  EXPECT_EQ(t->client->Run({"iptables", "-S"}).output, kOpenTable);
  (*ping)->Stop(SIGINT);
}

// ClientHellos as fast as one address can send them, from a second address
// of the client's host; the real client still connects with its first or
// second ClientHello.
TEST(TunnelEndToEnd, ConnectsUnderAClientHelloFlood) {
  KIVRO_REQUIRE_NETNS();
  auto t = Build(28);
  ASSERT_TRUE(t);
  auto server = StartServer(*t);
  ASSERT_TRUE(server);
  const std::string flooder = "198.18.28.3";
  auto added = t->client->Check({"ip", "addr", "add", flooder + "/24", "dev", t->link.bInterface});
  ASSERT_TRUE(added) << added.error().message();

  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    auto in = t->client->Enter();
    ASSERT_TRUE(in);
    auto socket = base::UdpSocket::Open(*base::ResolveUdpAddr(flooder + ":0"));
    ASSERT_TRUE(socket);
    auto to = *base::ResolveUdpAddr(t->link.aAddress + ":51820");
    std::vector<std::vector<uint8_t>> hellos;
    for (int i = 0; i < 64; ++i) {
      auto key = crypto::PublicKey(*crypto::GeneratePrivateKey());
      hellos.push_back(*protocol::NewHandshakePacket(0, protocol::NewClientHello(*key)->Serialize()).Serialize());
    }
    for (size_t i = 0; !stop && i < 5000000; ++i) {
      (void)(*socket)->SendTo(hellos[i % hellos.size()], to);
      if (++sent % 64 == 0) std::this_thread::sleep_for(1ms);  // bounded by the send queue
    }
  });
  while (sent < 2000) std::this_thread::sleep_for(1ms);

  const auto start = std::chrono::steady_clock::now();
  auto client = StartClient(*t);
  ASSERT_TRUE(client);
  bool connected = client->WaitForLog("✅ Connected to KivroVPN server", 20s);
  const auto took = std::chrono::steady_clock::now() - start;
  auto ping = t->client->Run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.9.0.1"});
  stop = true;
  flood.join();
  ASSERT_TRUE(connected) << client->Log() << server->Log();
  auto messages = Messages(client->Log());
  auto hellos = std::count_if(messages.begin(), messages.end(),
                              [](const std::string& m) { return m.starts_with("📤 Sending Handshake Packet"); });
  std::printf("connected under a flood of %ld ClientHellos in %lld ms with %ld ClientHello(s)\n", sent.load(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              static_cast<long>(hellos));
  EXPECT_LE(hellos, 2);
  EXPECT_TRUE(ping.status) << ping.output;
  EXPECT_NE(server->Log().find("⚠️ handshake load: "), std::string::npos) << server->Log();
  EXPECT_EQ(client->Stop(SIGTERM), 0);
}

// The data path with the kernel's offloads (TUN super-packets, UDP
// segmentation) and with them turned off: pings of every size that fits,
// and TCP both ways.
class TunnelOffloads : public ::testing::TestWithParam<bool> {};

TEST_P(TunnelOffloads, PingsAndTcpBothWays) {
  KIVRO_REQUIRE_NETNS();
  const bool on = GetParam();
  auto t = Build(on ? 29 : 30);
  ASSERT_TRUE(t);
  netns::Process::Options options;
  if (!on) options.env = {"KIVRO_OFFLOADS=off"};
  auto server = netns::Process::Start(*t->server, {KIVRO_SERVER_BIN, "--listen", t->link.aAddress + ":51820"}, options);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->WaitForLog("listening", 5s)) << (*server)->Log();
  auto client = StartClient(*t, "51820", options);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForLog("✅ Connected to KivroVPN server", 10s)) << client->Log();

  // IFF_VNET_HDR (0x4000) on both devices exactly when offloads are on.
  auto flags = [](const netns::Namespace& ns, const std::string& dev) {
    auto r = ns.Run({"cat", "/sys/class/net/" + dev + "/tun_flags"});
    return r.status ? std::stoul(r.output, nullptr, 16) : 0UL;
  };
  EXPECT_EQ((flags(*t->client, "kivro0") & 0x4000) != 0, on);
  EXPECT_EQ((flags(*t->server, "kivros0") & 0x4000) != 0, on);

  auto ping = t->client->Run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.9.0.1"});
  EXPECT_NE(ping.output.find(" 0% packet loss"), std::string::npos) << ping.output;
  // 1392 + 8 + 20 = 1420 bytes: the server's MTU, unfragmented.
  auto big = t->client->Run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "-M", "do", "-s", "1392", "10.9.0.1"});
  EXPECT_NE(big.output.find(" 0% packet loss"), std::string::npos) << big.output;

  netns::Process::Options iperfLimit;
  iperfLimit.limit = 30s;
  for (const char* direction : {"-c", "-R"}) {
    SCOPED_TRACE(direction);
    auto iperfServer =
        netns::Process::Start(*t->server, {"iperf3", "-s", "-1", "--forceflush", "-B", "10.9.0.1"}, iperfLimit);
    ASSERT_TRUE(iperfServer) << iperfServer.error().message();
    ASSERT_TRUE((*iperfServer)->WaitForLog("listening", 5s)) << (*iperfServer)->Log();
    netns::Argv argv = {"timeout", "20", "iperf3", "-c", "10.9.0.1", "-t", "2", "-f", "m"};
    if (std::string(direction) == "-R") argv.push_back("-R");
    auto run = t->client->Run(argv);
    EXPECT_TRUE(run.status) << run.output << client->Log().substr(0, 2000);
    EXPECT_NE(run.output.find("receiver"), std::string::npos) << run.output;
    EXPECT_EQ((*iperfServer)->Wait(10s), std::optional<int>(0)) << (*iperfServer)->Log();
  }
  EXPECT_EQ(client->Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Offloads, TunnelOffloads, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
