/*
 * Checks the iptables argument vectors produced by turning the kill switch on and off, without
 * changing the host's firewall. Most tests hand a recording runner to the enable or disable call,
 * then compare what it collected: the vectors, their order and the point where a failure ends the
 * run. One test reads the generated vectors directly, and the last uses the host runner with a
 * program that does not exist, to pin the error text for a missing executable.
 */
#include <gtest/gtest.h>

#include "firewall/killswitch_linux.h"

namespace firewall {
namespace {

// Records every vector; the call with index failAt fails with the given
// output and cause, every other one succeeds.
struct RecordingRunner {
  std::vector<Argv> calls;
  std::vector<base::Output> outputs;
  // No call index reaches SIZE_MAX, so a recorder left at its defaults lets every call succeed.
  size_t failAt = SIZE_MAX;
  std::string failOutput;
  std::string failCause = "exit status 1";

  base::CommandRunner Runner() {
    // The lambda keeps a pointer to this recorder, which must therefore outlive the runner it
    // hands out.
    return [this](const Argv& argv, base::Output output) {
      calls.push_back(argv);
      outputs.push_back(output);
      // The call is recorded before this test, so size() - 1 is its zero-based index: with failAt
      // 1 the second call fails and calls holds two vectors.
      if (calls.size() - 1 == failAt) return base::CommandResult{failOutput, base::Fail(failCause)};
      return base::CommandResult{};
    };
  }
};

TEST(KillSwitch, EnableRunsTheElevenVectorsInOrder) {
  RecordingRunner rec;
  ASSERT_TRUE(EnableKillSwitch("198.18.0.1", 5000, rec.Runner()));
  const std::vector<Argv> want = {
      {"iptables", "-P", "INPUT", "DROP"},
      {"iptables", "-P", "FORWARD", "DROP"},
      {"iptables", "-P", "OUTPUT", "DROP"},
      {"iptables", "-F"},
      {"iptables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
      {"iptables", "-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"},
      {"iptables", "-A", "OUTPUT", "-p", "udp", "-d", "198.18.0.1", "--dport", "5000", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-p", "udp", "-s", "198.18.0.1", "--sport", "5000", "-j", "ACCEPT"},
      {"iptables", "-A", "OUTPUT", "-o", "kivro0", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-i", "kivro0", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
  };
  EXPECT_EQ(rec.calls, want);
  for (auto o : rec.outputs) EXPECT_EQ(o, base::Output::Capture);
}

TEST(KillSwitch, DisableRunsTheFourVectorsInOrder) {
  RecordingRunner rec;
  ASSERT_TRUE(DisableKillSwitch(rec.Runner()));
  const std::vector<Argv> want = {
      {"iptables", "-P", "INPUT", "ACCEPT"},
      {"iptables", "-P", "FORWARD", "ACCEPT"},
      {"iptables", "-P", "OUTPUT", "ACCEPT"},
      {"iptables", "-F"},
  };
  EXPECT_EQ(rec.calls, want);
}

TEST(KillSwitch, PortIsPlainDecimal) {
  for (int port : {1, 80, 51820, 65535}) {
    auto cmds = EnableKillSwitchCommands("10.1.2.3", port);
    // Vectors 6 and 7 are the UDP rules for the server; in both, element 6 is the address and
    // element 8 the port.
    EXPECT_EQ(cmds[6][8], std::to_string(port));
    EXPECT_EQ(cmds[7][8], std::to_string(port));
    EXPECT_EQ(cmds[6][6], "10.1.2.3");
    EXPECT_EQ(cmds[7][6], "10.1.2.3");
  }
}

TEST(KillSwitch, FirstFailureStopsAndWrapsTheCause) {
  struct Case {
    size_t failAt;
    std::string output;
    std::string cause;
    std::string wantText;
  };
  const std::string missing = "exec: \"iptables\": executable file not found in $PATH";
  const std::string rejected = "iptables v1.8.9 (nf_tables): host/network `::1' not found\n";
  // The failing call is the first, a middle and the last vector in turn. Empty output still leaves
  // its separator, hence "]: , ", and the newline ending the rejected text stays in front of the
  // comma.
  const Case cases[] = {
      {0, "", missing, "failed to run [iptables -P INPUT DROP]: , " + missing},
      {6, rejected, "exit status 2",
       "failed to run [iptables -A OUTPUT -p udp -d ::1 --dport 51820 -j ACCEPT]: " + rejected + ", exit status 2"},
      {10, "x", "signal: killed",
       "failed to run [iptables -A INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT]: x, signal: killed"},
  };
  for (const auto& c : cases) {
    RecordingRunner rec;
    rec.failAt = c.failAt;
    rec.failOutput = c.output;
    rec.failCause = c.cause;
    auto st = EnableKillSwitch("::1", 51820, rec.Runner());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.wantText);
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->message(), c.cause);
    EXPECT_TRUE(st.error().Has(c.cause));
    EXPECT_EQ(rec.calls.size(), c.failAt + 1) << "later vectors must not run";
  }
}

TEST(KillSwitch, DisableStopsAtItsFirstFailureToo) {
  RecordingRunner rec;
  rec.failAt = 1;
  auto st = DisableKillSwitch(rec.Runner());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to run [iptables -P FORWARD ACCEPT]: , exit status 1");
  // Index 1 is the FORWARD policy, so INPUT has already been switched while OUTPUT and the flush
  // are not attempted.
  EXPECT_EQ(rec.calls.size(), 2u);
}

TEST(KillSwitch, MissingProgramWithTheRealRunner) {
  // The real runner, a program that cannot be on any search path.
  auto st = RunAll({{"kivro-no-such-iptables", "-F"}}, base::HostRunner());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "failed to run [kivro-no-such-iptables -F]: , exec: \"kivro-no-such-iptables\": executable file not "
            "found in $PATH");
}

}  // namespace
}  // namespace firewall
