// The kill switches against a host that has a firewall of its own in both
// families, with the real tunnel client: whatever goes wrong with the saves,
// turning a switch off opens the host, and a save never undoes what the
// administrator did since.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "firewall/killswitch_linux.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A client namespace with rules and policies of its own in both families,
// and IPv6 on the link. The server also answers on a second address, which
// nothing of ours lets through: the way out past the tunnel.
struct Site {
  netns::TwoHosts t;
  std::string outside;  // the server's second address
  std::string before4, before6;
  std::string rules4;  // `iptables -S` before

  base::Status Init(int subnet) {
    if (auto st = t.Init(subnet); !st) return st;
    outside = "198.18." + std::to_string(subnet) + ".3";
    if (auto st = t.server->Check({"ip", "addr", "add", outside + "/24", "dev", t.link.aInterface}); !st) return st;
    if (auto st = t.client->Check(
            {"ip", "addr", "add", "2001:2:0:" + std::to_string(subnet) + "::2/64", "dev", t.link.bInterface, "nodad"});
        !st) {
      return st;
    }
    if (auto st = netns::AddHostFirewall(*t.client); !st) return st;
    before4 = Table("iptables-save");
    before6 = Table("ip6tables-save");
    rules4 = Rules("iptables");
    return {};
  }

  std::string Table(const char* save) const { return netns::FilterTable(*t.client, save); }
  std::string Rules(const char* program) const { return t.client->Run({program, "-S"}).output; }
  std::string Rules4Before() const { return rules4; }
  bool Reaches(const std::string& address) const {
    return t.client->Run({"ping", "-c", "1", "-W", "1", address}).status.has_value();
  }

  // The tunnel client, `wrap` in front of it (a shell that prepares its
  // mount namespace), with t.bin first on its search path.
  std::unique_ptr<netns::Process> StartClient(netns::Argv wrap = {}) const {
    auto p = t.StartClient("51820", {}, std::move(wrap));
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return nullptr;
    EXPECT_TRUE((*p)->WaitForLog("✅ Connected to KivroVPN server", 10s)) << (*p)->Log();
    return std::move(*p);
  }

  // The tunnel's record of a family, and what was set aside beside it.
  std::string Record(const char* family) const {
    auto id = t.client->Id();
    EXPECT_TRUE(id) << id.error().message();
    return std::string(firewall::kSaveFolder) + "/" + id.value_or("?") + "-" + family;
  }
  std::vector<std::string> SetAside(const char* family, std::string_view why) const {
    std::vector<std::string> out;
    const std::string prefix = Record(family) + "." + std::string(why) + "-";
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(firewall::kSaveFolder, ignored)) {
      if (e.path().string().starts_with(prefix)) out.push_back(e.path().string());
    }
    return out;
  }
};

std::unique_ptr<Site> MakeSite(int subnet) {
  auto s = std::make_unique<Site>();
  auto made = s->Init(subnet);
  EXPECT_TRUE(made) << made.error().message();
  return made ? std::move(s) : nullptr;
}

const std::string kOpenPolicies = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n";
// Our lock taken out rule by rule: the host's own FORWARD DROP stays.
const std::string kOursRemoved = "-P INPUT ACCEPT\n-P FORWARD DROP\n-P OUTPUT ACCEPT\n";

// A stand-in for a host tool that fails the way a broken one does.
void WriteFailing(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\necho \"" << name << ": cannot do that\" >&2\nexit 1\n";
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// The save folder fills up while the tunnel is up: the disconnect still opens
// both families.
TEST(KillSwitchHost, AFullSaveFolderStillOpensOnDisconnect) {
  KIVRO_REQUIRE_NETNS();
  auto site = MakeSite(40);
  ASSERT_TRUE(site);
  auto server = site->t.StartServer();
  ASSERT_TRUE(server) << server.error().message();
  // A small tmpfs of its own over the folder, in the client's private mount
  // namespace (`ip netns exec` makes one), so the host's /run never sees it.
  ASSERT_EQ(system("mkdir -p -m 0700 /run/kivrovpn"), 0);
  auto client = site->StartClient(
      {"sh", "-c", "mount -t tmpfs -o size=64k,mode=0700 kivro-full /run/kivrovpn && exec \"$@\"", "sh"});
  ASSERT_TRUE(client);
  EXPECT_FALSE(site->Reaches(site->outside));
  // Fill it from inside the client's mount namespace.
  const pid_t pid = [&] {
    std::ifstream in("/proc/" + std::to_string(client->pid()) + "/task/" + std::to_string(client->pid()) + "/children");
    pid_t child = 0;
    in >> child;
    return child;
  }();
  ASSERT_GT(pid, 0);
  auto fill = base::RunCommand({"nsenter", "-t", std::to_string(pid), "-m", "--", "sh", "-c",
                                "cat /dev/zero > /run/kivrovpn/fill; df /run/kivrovpn"},
                               base::Output::Capture);
  EXPECT_NE(fill.output.find("100%"), std::string::npos) << fill.output;

  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_TRUE(site->Rules("iptables").starts_with(kOursRemoved)) << site->Rules("iptables") << client->Log();
  EXPECT_TRUE(site->Rules("ip6tables").starts_with(kOursRemoved)) << site->Rules("ip6tables");
  EXPECT_TRUE(site->Reaches(site->outside));
  const std::string log = client->Log();
  EXPECT_NE(log.find("⚠️ Failed to disable Killswitch: "), std::string::npos) << log;
  EXPECT_NE(log.find("no space left on device"), std::string::npos) << log;
  EXPECT_NE(log.find("IPv4 filter table could not be restored; opened it"), std::string::npos) << log;
}

// The panel switch holds IPv4 only: the tunnel, turned off first, gives IPv6
// back whole and leaves IPv4 to the panel's lock on the host's own table.
TEST(KillSwitchHost, TheTunnelGivesIPv6BackWhileThePanelHoldsIPv4) {
  KIVRO_REQUIRE_NETNS();
  auto site = MakeSite(41);
  ASSERT_TRUE(site);
  auto server = site->t.StartServer();
  ASSERT_TRUE(server) << server.error().message();
  auto panel = [&](bool on) {
    auto in = site->t.client->Enter();
    ASSERT_TRUE(in) << in.error().message();
    auto st =
        on ? firewall::EnablePanelKillSwitch("kivro0", site->t.link.aAddress) : firewall::DisablePanelKillSwitch();
    ASSERT_TRUE(st) << st.error().message();
  };
  panel(true);
  const std::string panel4 = site->Table("iptables-save");
  auto client = site->StartClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_EQ(site->Table("ip6tables-save"), site->before6);
  EXPECT_EQ(site->Table("iptables-save"), panel4);
  EXPECT_FALSE(site->Reaches(site->outside));
  panel(false);
  EXPECT_EQ(site->Table("iptables-save"), site->before4);
  EXPECT_EQ(site->Table("ip6tables-save"), site->before6);
}

// A save that fails locks all the same; that family opens the plain way.
TEST(KillSwitchHost, AFailedIPv6SaveStillLocksBothFamilies) {
  KIVRO_REQUIRE_NETNS();
  auto site = MakeSite(42);
  ASSERT_TRUE(site);
  WriteFailing(site->t.bin.path(), "ip6tables-save");
  auto server = site->t.StartServer();
  ASSERT_TRUE(server) << server.error().message();
  auto client = site->StartClient();
  ASSERT_TRUE(client);
  EXPECT_NE(client->Log().find("⚠️ Failed to enable Killswitch: failed to run [ip6tables-save -t filter]: "
                               "ip6tables-save: cannot do that\n, exit status 1"),
            std::string::npos)
      << client->Log();
  EXPECT_TRUE(site->Rules("iptables").starts_with("-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT DROP\n"));
  EXPECT_TRUE(site->Rules("ip6tables").starts_with("-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT DROP\n"));
  EXPECT_FALSE(site->Reaches(site->outside));
  EXPECT_TRUE(site->t.client->Run({"ping", "-c", "1", "-W", "2", "10.9.0.1"}).status) << "the tunnel carries";

  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_EQ(site->Table("iptables-save"), site->before4);
  EXPECT_TRUE(site->Rules("ip6tables").starts_with(kOpenPolicies));
}

// An administrator's change made while the lock stands is theirs to keep,
// and what our lock set is taken away all the same: after a lock that was
// never opened, and during one, the host opens with their own rule in it.
TEST(KillSwitchHost, AnAdministratorsChangeIsNeverUndone) {
  KIVRO_REQUIRE_NETNS();
  auto site = MakeSite(43);
  ASSERT_TRUE(site);
  auto server = site->t.StartServer();
  ASSERT_TRUE(server) << server.error().message();
  auto client = site->StartClient();
  ASSERT_TRUE(client);
  client->Stop(SIGKILL);  // the lock stays on: nothing opened it
  EXPECT_FALSE(site->Reaches(site->outside));

  // What the administrator's change looks like on the host's own table.
  auto change = [&](const std::string& source) {
    EXPECT_TRUE(site->t.client->Check({"iptables", "-P", "OUTPUT", "ACCEPT"}));
    EXPECT_TRUE(site->t.client->Check({"iptables", "-A", "INPUT", "-s", source, "-j", "DROP"}));
    return "-A INPUT -s " + source + "/32 -j DROP";
  };
  const std::string first = change("198.18.99.1");
  client = site->StartClient();
  ASSERT_TRUE(client);
  // Still our lock, half opened: the earlier save stays the host's table,
  // with the administrator's rule carried onto it.
  EXPECT_EQ(site->SetAside("ipv4", "replaced").size(), 0u);
  EXPECT_EQ(site->SetAside("ipv4", "changes").size(), 1u);
  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  const std::string policies = site->Rules4Before().substr(0, site->Rules4Before().find("-A "));
  std::string rules = site->Rules("iptables");
  EXPECT_TRUE(rules.starts_with(policies)) << rules;
  EXPECT_NE(rules.find(first), std::string::npos) << rules;
  EXPECT_EQ(rules.find("kivro0"), std::string::npos) << rules;
  EXPECT_EQ(site->Table("ip6tables-save"), site->before6);

  client = site->StartClient();
  ASSERT_TRUE(client);
  const std::string second = change("198.18.99.2");
  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  rules = site->Rules("iptables");
  EXPECT_TRUE(rules.starts_with(policies)) << rules;
  EXPECT_NE(rules.find(first), std::string::npos) << rules;
  EXPECT_NE(rules.find(second), std::string::npos) << rules;
  EXPECT_EQ(rules.find("kivro0"), std::string::npos) << rules;
  EXPECT_TRUE(site->Reaches(site->outside));
  EXPECT_EQ(site->Table("ip6tables-save"), site->before6);
  EXPECT_NE(client->Log().find("IPv4 filter table was changed while locked; gave it back with the 2 change(s) made "
                               "since on top, the changed table is in "),
            std::string::npos)
      << client->Log();
  EXPECT_FALSE(fs::exists(site->Record("ipv4")));
}

// The host is never left dark by our own lock: whatever an administrator
// took out of it while connected (all rules, the OUTPUT policy, the tunnel's
// own rule), the disconnect gives the host's table back.
TEST(KillSwitchHost, WhatIsLeftOfOurLockIsTakenAway) {
  KIVRO_REQUIRE_NETNS();
  auto site = MakeSite(140);
  ASSERT_TRUE(site);
  auto server = site->t.StartServer();
  ASSERT_TRUE(server) << server.error().message();
  const std::vector<std::pair<std::string, netns::Argv>> edits = {
      {"iptables -F", {"iptables", "-F"}},
      {"OUTPUT opened", {"iptables", "-P", "OUTPUT", "ACCEPT"}},
      {"the tunnel's rule deleted", {"iptables", "-D", "OUTPUT", "-o", "kivro0", "-j", "ACCEPT"}},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    auto client = site->StartClient();
    ASSERT_TRUE(client);
    EXPECT_TRUE(site->t.client->Check(edit));
    EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
    EXPECT_EQ(site->Table("iptables-save"), site->before4) << client->Log();
    EXPECT_EQ(site->Table("ip6tables-save"), site->before6);
    EXPECT_TRUE(site->Reaches(site->outside));
    // The next connect saves the host's table, not what was left of ours.
    client = site->StartClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
    EXPECT_EQ(site->Table("iptables-save"), site->before4);
  }
}

// The panel's release touches OUTPUT only: a rule added to FORWARD while the
// box was ticked (a container engine's) stays; a panel lock left by a run
// that has ended goes with the tunnel's lock; an unsafe save folder still
// locks, without records.
TEST(KillSwitchHost, ThePanelsLockAndAnUnsafeFolder) {
  KIVRO_REQUIRE_NETNS();
  auto site = MakeSite(141);
  ASSERT_TRUE(site);
  auto server = site->t.StartServer();
  ASSERT_TRUE(server) << server.error().message();
  auto inside = [&](auto&& act) {
    auto in = site->t.client->Enter();
    ASSERT_TRUE(in) << in.error().message();
    act();
  };
  // While the box holds, the administrator adds a FORWARD rule and takes the
  // host's own INPUT rule out: the release gives OUTPUT back and leaves the
  // other chains as they are, so neither change is undone.
  const netns::Argv forward = {"iptables", "-A", "FORWARD", "-s", "198.18.99.3", "-j", "DROP"};
  const netns::Argv ssh = {"iptables", "-D", "INPUT", "-p", "tcp", "-m", "tcp", "--dport", "22", "-j", "ACCEPT"};
  inside([&] { ASSERT_TRUE(firewall::EnablePanelKillSwitch("kivro0", site->t.link.aAddress)); });
  EXPECT_TRUE(site->t.client->Check(forward));
  EXPECT_TRUE(site->t.client->Check(ssh));
  inside([&] { ASSERT_TRUE(firewall::DisablePanelKillSwitch()); });
  const std::string released = site->Rules("iptables");
  EXPECT_NE(released.find("-A FORWARD -s 198.18.99.3/32 -j DROP"), std::string::npos) << released;
  EXPECT_EQ(released.find("--dport 22"), std::string::npos) << released;
  EXPECT_TRUE(site->t.client->Check({"iptables", "-D", "FORWARD", "-s", "198.18.99.3", "-j", "DROP"}));
  EXPECT_TRUE(
      site->t.client->Check({"iptables", "-I", "INPUT", "-p", "tcp", "-m", "tcp", "--dport", "22", "-j", "ACCEPT"}));
  EXPECT_EQ(site->Table("iptables-save"), site->before4);

  // Ticked by a run that has ended; this run connects and disconnects.
  firewall::Host ended{.run = "1:1"};
  inside([&] { ASSERT_TRUE(firewall::EnablePanelKillSwitch("kivro0", site->t.link.aAddress, ended)); });
  auto client = site->StartClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_EQ(site->Table("iptables-save"), site->before4) << client->Log();
  EXPECT_NE(client->Log().find("the panel kill switch's IPv4 lock was left by a run that has ended; released it "
                               "with the tunnel's"),
            std::string::npos)
      << client->Log();

  // A save folder others may read.
  netns::TempDir dir;
  const std::string folder = dir.path() + "/run";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  firewall::Host unsafe{.saveFolder = folder};
  inside([&] {
    auto on = firewall::EnableKillSwitch("kivro0", site->t.link.aAddress, 51820, unsafe);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(), "unsafe save folder " + folder + ": mode 0755, not 0700");
  });
  EXPECT_TRUE(site->Rules("iptables").starts_with("-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT DROP\n"));
  EXPECT_TRUE(site->Rules("ip6tables").starts_with("-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT DROP\n"));
  EXPECT_FALSE(site->Reaches(site->outside));
  EXPECT_TRUE(fs::is_empty(folder));
  inside([&] { EXPECT_FALSE(firewall::DisableKillSwitch(unsafe)); });
  EXPECT_TRUE(site->Rules("iptables").starts_with(kOpenPolicies));
  EXPECT_TRUE(site->Reaches(site->outside));
}

// A restore that fails is tried once: the next disconnect gives back what the
// host had at the next connect, not the old save.
TEST(KillSwitchHost, AFailedRestoreIsNotTriedAgain) {
  KIVRO_REQUIRE_NETNS();
  auto site = MakeSite(44);
  ASSERT_TRUE(site);
  auto server = site->t.StartServer();
  ASSERT_TRUE(server) << server.error().message();
  WriteFailing(site->t.bin.path(), "iptables-restore");
  auto client = site->StartClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_TRUE(site->Rules("iptables").starts_with(kOursRemoved)) << site->Rules("iptables");
  EXPECT_EQ(site->Rules("iptables").find("kivro0"), std::string::npos) << site->Rules("iptables");
  EXPECT_EQ(site->Table("ip6tables-save"), site->before6);
  ASSERT_EQ(site->SetAside("ipv4", "failed-restore").size(), 1u);
  EXPECT_NE(client->Log().find("IPv4 filter table could not be restored; opened it, the saved table is in " +
                               site->SetAside("ipv4", "failed-restore")[0]),
            std::string::npos)
      << client->Log();

  fs::remove(site->t.bin.path() + "/iptables-restore");
  const std::string opened = site->Table("iptables-save");
  client = site->StartClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_EQ(site->Table("iptables-save"), opened);
}

// The panel box cleared while the tunnel is up removes nothing: the way out
// past the tunnel stays shut until the tunnel disconnects.
TEST(KillSwitchHost, ClearingThePanelWhileUpKeepsTheTunnelsLock) {
  KIVRO_REQUIRE_NETNS();
  auto site = MakeSite(45);
  ASSERT_TRUE(site);
  auto server = site->t.StartServer();
  ASSERT_TRUE(server) << server.error().message();
  auto client = site->StartClient();
  ASSERT_TRUE(client);
  std::vector<std::string> notes;
  firewall::Host host{.note = [&notes](std::string_view line) { notes.emplace_back(line); }};
  {
    auto in = site->t.client->Enter();
    ASSERT_TRUE(in) << in.error().message();
    ASSERT_TRUE(firewall::EnablePanelKillSwitch("kivro0", site->t.link.aAddress, host));
    auto off = firewall::DisablePanelKillSwitch(host);
    ASSERT_TRUE(off) << off.error().message();
  }
  EXPECT_EQ(notes, std::vector<std::string>{
                       "the tunnel still holds the IPv4 lock; it is given back when the tunnel disconnects"});
  EXPECT_TRUE(site->Rules("iptables").starts_with("-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT DROP\n"));
  EXPECT_FALSE(site->Reaches(site->outside));
  EXPECT_TRUE(site->t.client->Run({"ping", "-c", "1", "-W", "2", "10.9.0.1"}).status) << "the tunnel carries";
  EXPECT_EQ(client->Stop(SIGTERM), 0) << client->Log();
  EXPECT_EQ(site->Table("iptables-save"), site->before4);
  EXPECT_EQ(site->Table("ip6tables-save"), site->before6);
}

// A record left by a namespace that is gone is never taken for a new one's,
// even when the kernel gives the new one the old one's inode.
TEST(KillSwitchHost, ARecordOfAGoneNamespaceIsNotApplied) {
  KIVRO_REQUIRE_NETNS();
  auto first = netns::Namespace::Create("ks-gone");
  ASSERT_TRUE(first) << first.error().message();
  auto firstId = (*first)->Id();
  ASSERT_TRUE(firstId) << firstId.error().message();
  struct stat st {};
  ASSERT_EQ(stat(("/run/netns/" + (*first)->name()).c_str(), &st), 0);
  const ino_t firstInode = st.st_ino;
  first->reset();

  auto site = MakeSite(46);
  ASSERT_TRUE(site);
  auto id = site->t.client->Id();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_NE(*id, *firstId);
  ASSERT_EQ(stat(("/run/netns/" + site->t.client->name()).c_str(), &st), 0);
  if (st.st_ino == firstInode) std::cout << "the kernel reused the namespace inode " << firstInode << "\n";

  // What a lock in the gone namespace would have left: an open table.
  const std::string stale = std::string(firewall::kSaveFolder) + "/" + *firstId + "-ipv4";
  ASSERT_TRUE(firewall::WritePrivateFile(
      stale, firewall::Serialize({.holders = {"tunnel"}, .saved = "*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n"})));
  {
    auto in = site->t.client->Enter();
    ASSERT_TRUE(in) << in.error().message();
    ASSERT_TRUE(firewall::EnableKillSwitch("kivro0", site->t.link.aAddress, 51820));
    ASSERT_TRUE(firewall::DisableKillSwitch());
  }
  fs::remove(stale);
  EXPECT_EQ(site->Table("iptables-save"), site->before4);
  EXPECT_EQ(site->Table("ip6tables-save"), site->before6);
}

}  // namespace
