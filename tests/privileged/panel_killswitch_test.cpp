// The panel kill switch against the real iptables, inside a network namespace
// of its own that the test thread enters, so the host's own filter table is
// never touched; the saves go to a folder of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "firewall/killswitch_linux.h"
#include "support/netns.h"

namespace {

const char* const kRestricted =
    "-P OUTPUT DROP\n"
    "-A OUTPUT -o lo -j ACCEPT\n"
    "-A OUTPUT -d 198.18.0.1/32 -j ACCEPT\n"
    "-A OUTPUT -o tun0 -j ACCEPT\n"
    "-A OUTPUT -o kivro0 -j ACCEPT\n"
    "-A OUTPUT -p udp -m udp --dport 53 -j ACCEPT\n"
    "-A OUTPUT -p tcp -m tcp --dport 53 -j ACCEPT\n";

class PanelKillSwitchPrivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRO_REQUIRE_NETNS();
    if (!base::RunCommand({"iptables", "-V"}, base::Output::Discard).status) GTEST_SKIP() << "no iptables";
    rootBefore_ = base::RunCommand({"iptables", "-S"}, base::Output::Capture).output;
    auto ns = netns::Namespace::Create("panel");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    auto in = ns_->Enter();
    ASSERT_TRUE(in) << in.error().message();
    in_.emplace(std::move(*in));
  }
  void TearDown() override {
    in_.reset();
    ns_.reset();
    // The host's own table must be exactly as it was.
    if (!rootBefore_.empty()) {
      EXPECT_EQ(base::RunCommand({"iptables", "-S"}, base::Output::Capture).output, rootBefore_);
    }
  }

  std::string Output() { return base::RunCommand({"iptables", "-S", "OUTPUT"}, base::Output::Capture).output; }

  std::string rootBefore_;
  netns::TempDir saves_;
  firewall::Host host_{.saveFolder = saves_.path()};
  std::unique_ptr<netns::Namespace> ns_;
  std::optional<netns::Namespace::Entered> in_;
};

TEST_F(PanelKillSwitchPrivileged, EnableThenDisable) {
  auto on = firewall::EnablePanelKillSwitch("kivro0", "198.18.0.1", host_);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(Output(), kRestricted);

  // Enabling again appends the rules a second time.
  ASSERT_TRUE(firewall::EnablePanelKillSwitch("kivro0", "198.18.0.1", host_));
  const std::string twice = Output();
  EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 13);

  auto off = firewall::DisablePanelKillSwitch(host_);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(Output(), "-P OUTPUT ACCEPT\n");
}

TEST_F(PanelKillSwitchPrivileged, ARejectedRuleStopsThereAndDisableStillOpens) {
  // Longer than an interface name can be.
  auto on = firewall::EnablePanelKillSwitch("kivro0-far-too-long-a-name", "198.18.0.1", host_);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().message().starts_with("killswitch error: exit status 2, output: ")) << on.error().message();
  EXPECT_EQ(Output(),
            "-P OUTPUT DROP\n-A OUTPUT -o lo -j ACCEPT\n-A OUTPUT -d 198.18.0.1/32 -j ACCEPT\n"
            "-A OUTPUT -o tun0 -j ACCEPT\n");
  ASSERT_TRUE(firewall::DisablePanelKillSwitch(host_));
  EXPECT_EQ(Output(), "-P OUTPUT ACCEPT\n");
}

}  // namespace
