// The panel kill switch against the real iptables, inside a network namespace
// of its own: the functions get a runner that runs every vector through
// `ip netns exec`, so the host's own filter table is never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/command.h"
#include "gui/features_linux.h"

namespace {

using gui::Argv;

const char* const kRestricted =
    "-P OUTPUT DROP\n"
    "-A OUTPUT -o lo -j ACCEPT\n"
    "-A OUTPUT -d 198.18.0.1/32 -j ACCEPT\n"
    "-A OUTPUT -o tun0 -j ACCEPT\n"
    "-A OUTPUT -p udp -m udp --dport 53 -j ACCEPT\n"
    "-A OUTPUT -p tcp -m tcp --dport 53 -j ACCEPT\n";

// Gives each test a fresh namespace and removes it afterwards. GoogleTest runs TearDown even when
// SetUp skipped, so an empty ns has to mean that there is nothing to delete.
class PanelKillSwitchNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and iptables";
    if (!base::RunCommand({"iptables", "--version"}, base::Output::Discard).status) GTEST_SKIP() << "no iptables";
    // The process id keeps test processes that run at the same time from choosing the same name.
    ns = "kvt-gui-" + std::to_string(getpid());
    auto added = base::RunCommand({"ip", "netns", "add", ns}, base::Output::Capture);
    if (!added.status) {
      ns.clear();
      GTEST_SKIP() << "cannot make a network namespace: " << added.status.error().message() << " " << added.output;
    }
    // Taken before any test body runs; TearDown compares the host's rules with it.
    hostBefore = base::RunCommand({"iptables", "-S"}, base::Output::Capture).output;
  }
  void TearDown() override {
    if (ns.empty()) return;
    auto deleted = base::RunCommand({"ip", "netns", "del", ns}, base::Output::Capture);
    EXPECT_TRUE(deleted.status) << deleted.output;
    EXPECT_EQ(base::RunCommand({"iptables", "-S"}, base::Output::Capture).output, hostBefore);
  }

  // The runner holds its own copy of the name and puts the `ip netns exec` prefix before each
  // vector.
  base::CommandRunner InNamespace() {
    return [ns = ns](const Argv& argv, base::Output output) {
      Argv full = {"ip", "netns", "exec", ns};
      full.insert(full.end(), argv.begin(), argv.end());
      return base::RunCommand(full, output);
    };
  }
  std::string Output() {
    return base::RunCommand({"ip", "netns", "exec", ns, "iptables", "-S", "OUTPUT"}, base::Output::Capture).output;
  }

  std::string ns;
  std::string hostBefore;
};

TEST_F(PanelKillSwitchNetns, EnableThenDisable) {
  auto on = gui::enableKillSwitch("198.18.0.1", InNamespace());
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(Output(), kRestricted);

  // Enabling again appends the rules a second time.
  ASSERT_TRUE(gui::enableKillSwitch("198.18.0.1", InNamespace()));
  const std::string twice = Output();
  // One policy line and two sets of five rules: 1 + 2 * 5 = 11.
  EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 11);

  // A single disable has to clear both sets, not just the last one appended.
  auto off = gui::disableKillSwitch(InNamespace());
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(Output(), "-P OUTPUT ACCEPT\n");
}

// The last octet, 256, is out of range, so iptables itself rejects the rule. The two vectors
// before it have taken effect and stay: the policy is DROP and only loopback is accepted until a
// disable, which must also work from this half-built state.
TEST_F(PanelKillSwitchNetns, UnparsableAddressStopsAtTheThirdVector) {
  auto on = gui::enableKillSwitch("198.18.0.256", InNamespace());
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().message().starts_with("killswitch error: exit status 2, output: ")) << on.error().message();
  EXPECT_EQ(Output(), "-P OUTPUT DROP\n-A OUTPUT -o lo -j ACCEPT\n");
  ASSERT_TRUE(gui::disableKillSwitch(InNamespace()));
}

}  // namespace
