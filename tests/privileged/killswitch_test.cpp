// The tunnel kill switch against the real iptables, inside namespaces: the
// test thread enters the namespace, so the iptables children run there.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/udp.h"
#include "firewall/killswitch_linux.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;

// Compared as exact text with what `iptables -S` prints: policies first, then the rules chain by
// chain in the order they were added. The spelling is the listing's own, so an address gains /32
// and `-p udp` gains `-m udp`.
const char* const kLocked =
    "-P INPUT DROP\n"
    "-P FORWARD DROP\n"
    "-P OUTPUT DROP\n"
    "-A INPUT -i lo -j ACCEPT\n"
    "-A INPUT -s 198.18.7.1/32 -p udp -m udp --sport 51820 -j ACCEPT\n"
    "-A INPUT -i kivro0 -j ACCEPT\n"
    "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
    "-A OUTPUT -o lo -j ACCEPT\n"
    "-A OUTPUT -d 198.18.7.1/32 -p udp -m udp --dport 51820 -j ACCEPT\n"
    "-A OUTPUT -o kivro0 -j ACCEPT\n";

// The server address is IPv4, so this table has no rule for the server's port: only loopback, the
// tunnel and established traffic pass.
const char* const kLocked6 =
    "-P INPUT DROP\n"
    "-P FORWARD DROP\n"
    "-P OUTPUT DROP\n"
    "-A INPUT -i lo -j ACCEPT\n"
    "-A INPUT -i kivro0 -j ACCEPT\n"
    "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
    "-A OUTPUT -o lo -j ACCEPT\n"
    "-A OUTPUT -o kivro0 -j ACCEPT\n";

// Also proves that no rule or extra chain is left, since either would add a line to the listing.
const char* const kOpen =
    "-P INPUT ACCEPT\n"
    "-P FORWARD ACCEPT\n"
    "-P OUTPUT ACCEPT\n";

// Two linked namespaces, the host under test and a server for it to talk to. A test calls
// EnterHost first; from then on the firewall calls and the listings act on the host namespace's
// tables.
class KillSwitchPrivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRO_REQUIRE_NETNS();
    // TearDown runs even after a skip. rootBefore_ is still empty then, which makes it leave out
    // the comparison.
    if (!base::RunCommand({"iptables", "-V"}, base::Output::Discard).status) GTEST_SKIP() << "no iptables";
    rootBefore_ = base::RunCommand({"iptables", "-S"}, base::Output::Capture).output;
    auto host = netns::Namespace::Create("ks-host");
    auto server = netns::Namespace::Create("ks-srv");
    ASSERT_TRUE(host) << host.error().message();
    ASSERT_TRUE(server) << server.error().message();
    host_ = std::move(*host);
    server_ = std::move(*server);
    auto link = netns::Connect(*server_, *host_, 7);  // server 198.18.7.1, host 198.18.7.2
    ASSERT_TRUE(link) << link.error().message();
  }
  // The thread has to leave the namespace before the listing, or it would compare the namespace's
  // table with the root's.
  void TearDown() override {
    in_.reset();
    host_.reset();
    server_.reset();
    if (!rootBefore_.empty()) {
      // The host's own table must be exactly as it was.
      EXPECT_EQ(base::RunCommand({"iptables", "-S"}, base::Output::Capture).output, rootBefore_);
    }
  }
  // The entry is kept in in_, so the thread stays in the host namespace after this returns, until
  // TearDown.
  void EnterHost() {
    auto in = host_->Enter();
    ASSERT_TRUE(in) << in.error().message();
    in_.emplace(std::move(*in));
  }
  // Lists the tables of whichever namespace the thread is in at the time of the call.
  std::string Table() { return base::RunCommand({"iptables", "-S"}, base::Output::Capture).output; }

  std::string Table6() { return base::RunCommand({"ip6tables", "-S"}, base::Output::Capture).output; }

  std::string rootBefore_;
  // Must stay declared before fw_: members are initialised in declaration order, and fw_ reads
  // saves_.path().
  netns::TempDir saves_;
  // The real commands, the saves in a folder of the test's own.
  firewall::Host fw_{.saveFolder = saves_.path()};
  std::unique_ptr<netns::Namespace> host_, server_;
  std::optional<netns::Namespace::Entered> in_;
};

// The second enable must not add rules twice, nor save the locked tables as the ones to restore: a
// single disable has to end at open tables.
TEST_F(KillSwitchPrivileged, EnableTwiceThenDisable) {
  EnterHost();
  ASSERT_TRUE(firewall::EnableKillSwitch("kivro0", "198.18.7.1", 51820, fw_));
  auto again = firewall::EnableKillSwitch("kivro0", "198.18.7.1", 51820, fw_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Table(), kLocked);
  EXPECT_EQ(Table6(), kLocked6);

  auto off = firewall::DisableKillSwitch(fw_);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(Table(), kOpen);
  EXPECT_EQ(Table6(), kOpen);
}

// A host with a firewall of its own gets it back, policies included.
TEST_F(KillSwitchPrivileged, TheHostsOwnTablesComeBack) {
  EnterHost();
  for (const char* program : {"iptables", "ip6tables"}) {
    // The order matters: the chain has to exist before a rule is added to it or jumps to it.
    for (const netns::Argv& rule :
         std::vector<netns::Argv>{{program, "-P", "FORWARD", "DROP"},
                                  {program, "-N", "KIVRO-HOST"},
                                  {program, "-A", "KIVRO-HOST", "-j", "RETURN"},
                                  {program, "-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"},
                                  {program, "-A", "OUTPUT", "-j", "KIVRO-HOST"}}) {
      auto r = base::RunCommand(rule, base::Output::Capture);
      ASSERT_TRUE(r.status) << r.output;
    }
  }
  // Taken from the listing and not from the commands above, so that both sides of the later
  // comparison have iptables' own spelling.
  const std::string before4 = Table(), before6 = Table6();
  ASSERT_TRUE(firewall::EnableKillSwitch("kivro0", "198.18.7.1", 51820, fw_));
  // The flush empties the host's own chain; it does not remove it.
  std::string locked = kLocked;
  // `iptables -S` prints a chain's -N line after the policies and before the first rule, hence the
  // insertion in front of the first "-A ".
  locked.insert(locked.find("-A "), "-N KIVRO-HOST\n");
  EXPECT_EQ(Table(), locked);
  ASSERT_TRUE(firewall::DisableKillSwitch(fw_));
  EXPECT_EQ(Table(), before4);
  EXPECT_EQ(Table6(), before6);
  // Equality alone would also hold for two empty listings; this shows that the IPv6 rules were
  // really there.
  EXPECT_NE(before6.find("-P FORWARD DROP"), std::string::npos) << before6;
}

// The save folder is new for each test, so disable finds no tables to put back. It then resets to
// accept, and drops both the policy and the rule set here.
TEST_F(KillSwitchPrivileged, DisableWithoutEnableOpensTheTable) {
  EnterHost();
  ASSERT_TRUE(base::RunCommand({"iptables", "-P", "OUTPUT", "DROP"}, base::Output::Discard).status);
  ASSERT_TRUE(base::RunCommand({"iptables", "-A", "INPUT", "-p", "tcp", "-j", "DROP"}, base::Output::Discard).status);
  ASSERT_TRUE(firewall::DisableKillSwitch(fw_));
  EXPECT_EQ(Table(), kOpen);
}

// The IPv4 iptables refuses the address. Enable stops at that command and reports it, with the
// exit status as the cause.
TEST_F(KillSwitchPrivileged, IPv6ServerAddressStopsAtTheFirstUdpRule) {
  EnterHost();
  auto st = firewall::EnableKillSwitch("kivro0", "fd00::1", 51820, fw_);
  ASSERT_FALSE(st);
  const std::string prefix = "failed to run [iptables -A OUTPUT -p udp -d fd00::1 --dport 51820 -j ACCEPT]: ";
  // Searching backwards from position 0 can match only at the very start, so this is a "starts
  // with" check.
  EXPECT_EQ(st.error().message().rfind(prefix, 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("fd00::1' not found"), std::string::npos) << st.error().message();
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "exit status 2");
  // Nothing is rolled back: the DROP policies and the loopback rules set before the failure stay,
  // so the host remains closed.
  EXPECT_EQ(Table(),
            "-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT DROP\n"
            "-A INPUT -i lo -j ACCEPT\n-A OUTPUT -o lo -j ACCEPT\n");
}

// Only the server's UDP port gets through once the switch is on.
TEST_F(KillSwitchPrivileged, OnlyTheServerPortPasses) {
  std::unique_ptr<base::UdpSocket> server;
  {
    // A socket belongs to the namespace its thread was in when it was opened. It keeps working
    // after the block ends and the thread moves on to the host.
    auto in = server_->Enter();
    ASSERT_TRUE(in);
    auto s = base::UdpSocket::Open(base::UdpAddr::V4(0xC6120701, 51820));  // 198.18.7.1
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }
  EnterHost();
  auto client = base::UdpSocket::Open();
  ASSERT_TRUE(client);
  ASSERT_TRUE(firewall::EnableKillSwitch("kivro0", "198.18.7.1", 51820, fw_));

  const uint8_t hello[] = {'h', 'i'};
  auto sent = (*client)->SendTo(hello, base::UdpAddr::V4(0xC6120701, 51820));
  ASSERT_TRUE(sent) << sent.error().message();
  uint8_t buf[16];
  base::UdpAddr from;
  auto got = server->Receive(buf, from, base::Clock::now() + 3s);
  ASSERT_TRUE(got) << got.error().message();
  // The answer comes from port 51820 of the server, which the INPUT rule for that source port lets
  // in.
  ASSERT_TRUE(server->SendTo(hello, from));
  auto back = (*client)->Receive(buf, from, base::Clock::now() + 3s);
  ASSERT_TRUE(back) << back.error().message();

  // No OUTPUT rule covers port 51821, so the DROP policy applies. For a local sender the kernel
  // reports that as an error of the send itself, and no timeout is needed.
  auto blocked = (*client)->SendTo(hello, base::UdpAddr::V4(0xC6120701, 51821));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "write udp: operation not permitted");

  ASSERT_TRUE(firewall::DisableKillSwitch(fw_));
  // Only the send is checked, as the test opens no socket on 51821.
  EXPECT_TRUE((*client)->SendTo(hello, base::UdpAddr::V4(0xC6120701, 51821)));
}

}  // namespace
