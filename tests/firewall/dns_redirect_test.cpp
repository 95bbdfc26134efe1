// The DNS redirection's commands, against a recording runner: what runs, in
// which order, and that a failing step leaves nothing of ours in the nat
// table.
#include <gtest/gtest.h>

#include <algorithm>

#include "firewall/dns_redirect_linux.h"
#include "support/recording_runner.h"

namespace {

using testsupport::Argv;
using testsupport::Failed;
using testsupport::RecordingRunner;

Argv Nat(std::vector<std::string> args) {
  Argv argv = {"iptables", "-t", "nat"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Only adding names the table. Deleting leaves it out, so a leftover rule goes whichever table it
// points to.
Argv Rule(const char* verb, const char* protocol, bool table) {
  Argv argv = {"ip", "-4", "rule", verb, "pref", "19279", "ipproto", protocol, "dport", "53"};
  if (table) argv.insert(argv.end(), {"table", "19286"});
  return argv;
}

// The jump goes first and the chain is emptied next, because iptables will not delete a chain that
// is still referenced or holds rules. The two listings at the end check that nothing stayed
// behind.
const std::vector<Argv> kClear = {
    Rule("del", "udp", false),
    Rule("del", "tcp", false),
    Nat({"-D", "OUTPUT", "-j", "KIVRO-DNS"}),
    Nat({"-F", "KIVRO-DNS"}),
    Nat({"-X", "KIVRO-DNS"}),
    {"ip", "-4", "rule", "show", "pref", "19279"},
    Nat({"-S"}),
};
// The jump into the chain comes last, so no query meets a half-built chain. The loopback exception
// precedes the DNAT rules because the first match wins, which leaves local resolvers reachable.
const std::vector<Argv> kRedirect = {
    Rule("add", "udp", true),
    Rule("add", "tcp", true),
    Nat({"-N", "KIVRO-DNS"}),
    Nat({"-A", "KIVRO-DNS", "-d", "127.0.0.0/8", "-j", "RETURN"}),
    Nat({"-A", "KIVRO-DNS", "-p", "udp", "--dport", "53", "-j", "DNAT", "--to-destination", "1.1.1.1"}),
    Nat({"-A", "KIVRO-DNS", "-p", "tcp", "--dport", "53", "-j", "DNAT", "--to-destination", "1.1.1.1"}),
    Nat({"-I", "OUTPUT", "-j", "KIVRO-DNS"}),
};

// A host with nothing of ours: deleting fails, listing shows only the
// policies and no rule at our priority.
base::CommandResult Host(const Argv& argv, const Argv& failing = {}) {
  // Tested first, so the chosen command fails whatever it is. The empty default equals no real
  // command.
  if (argv == failing) return Failed("Error: refused\n", "exit status 1");
  // Both command forms carry their verb at index 3: "iptables -t nat -D" and "ip -4 rule del".
  const bool del = argv[3] == "-D" || argv[3] == "del";
  if (del) return Failed("no such rule\n", "exit status 1");
  if (argv[3] == "-S") return {"-P PREROUTING ACCEPT\n-P INPUT ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n", {}};
  return {};
}

TEST(DNSRedirect, ClearsWhatIsLeftThenAddsTheRulesTheChainAndTheJumpLast) {
  RecordingRunner r;
  r.answer = [](const Argv& argv, size_t) { return Host(argv); };
  ASSERT_TRUE(firewall::RedirectDNS("1.1.1.1", 19286, r.Runner()));
  // The clearing runs in full even on a clean host, where each deletion fails; those failures must
  // not stop the redirection.
  std::vector<Argv> want = kClear;
  want.insert(want.end(), kRedirect.begin(), kRedirect.end());
  EXPECT_EQ(r.Calls(), want);
}

TEST(DNSRedirect, EveryCopyOfAJumpGoesAndAChainThatStaysIsAnError) {
  RecordingRunner r;
  int jumps = 2;
  r.answer = [&](const Argv& argv, size_t) -> base::CommandResult {
    // Two deletions succeed and the third fails, so the count of 3 shows that deleting repeats
    // until nothing is left.
    if (argv == kClear[2] && jumps > 0) {
      --jumps;
      return {};
    }
    // The listing still shows the chain and a jump. The error must quote those two lines and leave
    // out the policy line.
    if (argv == kClear.back()) return {"-P OUTPUT ACCEPT\n-N KIVRO-DNS\n-A OUTPUT -j KIVRO-DNS\n", {}};
    return Host(argv);
  };
  auto gone = firewall::UnredirectDNS(r.Runner());
  const std::vector<Argv> calls = r.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kClear[2]), 3);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "failed to remove the DNS redirection: still there: -N KIVRO-DNS\n-A OUTPUT -j KIVRO-DNS\n");
}

class RedirectFails : public ::testing::TestWithParam<size_t> {};

TEST_P(RedirectFails, WithTheCommandAndTakesOutWhatWentIn) {
  const Argv failing = kRedirect[GetParam()];
  RecordingRunner r;
  r.answer = [&](const Argv& argv, size_t) { return Host(argv, failing); };
  auto redirected = firewall::RedirectDNS("1.1.1.1", 19286, r.Runner());
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message(), "failed to redirect DNS into the tunnel: " + base::FormatArgv(failing) +
                                              ": exit status 1, output: Error: refused\n");
  const std::vector<Argv> calls = r.Calls();
  auto at = std::find(calls.begin(), calls.end(), failing);
  ASSERT_NE(at, calls.end());
  // After the failing step come exactly the clearing commands, so no later step ran and the
  // earlier ones are undone.
  EXPECT_EQ(std::vector<Argv>(at + 1, calls.end()), kClear);
}

// Indexes 0 to 6, one for each entry of kRedirect; a step added there needs a higher end here to
// be tested.
INSTANTIATE_TEST_SUITE_P(EachStep, RedirectFails, ::testing::Range<size_t>(0, 7));

}  // namespace
