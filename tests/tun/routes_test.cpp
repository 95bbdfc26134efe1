// The full tunnel's routing commands, against a recording runner: what runs,
// in which order, and that a failing step leaves nothing of ours behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/recording_runner.h"
#include "tun/routes_linux.h"

namespace {

using testsupport::Argv;
using testsupport::Failed;
using testsupport::RecordingRunner;

// The tests compare whole argument vectors, so the order and spelling of each argument count. The
// delete and add forms of a rule carry the same selectors after the verb, and a change to a
// priority, the mark or the table has to be made in both.
const Argv kDelMark = {"ip", "-4", "rule", "del", "pref", "19281", "not", "fwmark", "0x4b56", "table", "19286"};
const Argv kDelSuppress = {"ip", "-4", "rule", "del", "pref", "19280", "table", "main", "suppress_prefixlength", "0"};
const Argv kFlush = {"ip", "-4", "route", "flush", "table", "19286"};
const Argv kShowSuppress = {"ip", "-4", "rule", "show", "pref", "19280"};
const Argv kShowMark = {"ip", "-4", "rule", "show", "pref", "19281"};
const Argv kAddRoute = {"ip", "-4", "route", "replace", "default", "dev", "kivro0", "table", "19286"};
const Argv kAddMark = {"ip", "-4", "rule", "add", "pref", "19281", "not", "fwmark", "0x4b56", "table", "19286"};
const Argv kAddSuppress = {"ip", "-4", "rule", "add", "pref", "19280", "table", "main", "suppress_prefixlength", "0"};

// `ip rule del` fails once nothing matches; `ip rule show` lists nothing.
base::CommandResult Host(const Argv& argv, size_t /*index*/, const std::string& failing = "") {
  // An empty search string is found at position 0 of any text, so without the emptiness check the
  // default argument would make each command fail.
  if (!failing.empty() && base::FormatArgv(argv).find(failing) != std::string::npos) {
    return Failed("Error: argument is wrong\n", "exit status 2");
  }
  // The size check keeps the index in range for short commands. Only the rule deletions have "del"
  // at index 3; the flush has "flush" there and succeeds.
  if (argv.size() > 3 && argv[3] == "del")
    return Failed("RTNETLINK answers: No such file or directory\n", "exit status 2");
  // A default result stands for success with no output, which is how the show commands report that
  // no rule is left.
  return {};
}

TEST(Routes, RouteAllClearsWhatIsLeftThenAddsTheTableRouteTheMarkRuleAndTheSuppressingRule) {
  RecordingRunner r;
  r.answer = [](const Argv& argv, size_t i) { return Host(argv, i); };
  ASSERT_TRUE(tun::RouteAll("kivro0", r.Runner()));
  // Host refuses the first deletion of each rule, so each appears once here. Comparing the full
  // list also catches extra or reordered commands.
  EXPECT_EQ(r.Calls(), (std::vector<Argv>{kDelMark, kDelSuppress, kFlush, kShowSuppress, kShowMark, kAddRoute, kAddMark,
                                          kAddSuppress}));
}

TEST(Routes, EveryStaleCopyOfARuleIsRemoved) {
  RecordingRunner r;
  int staleMarks = 3;
  r.answer = [&](const Argv& argv, size_t i) -> base::CommandResult {
    // Three deletions succeed and count staleMarks down to 0; the fourth falls through to Host and
    // fails, which ends the repetition. That gives the 4 calls expected below.
    if (argv == kDelMark && staleMarks > 0) {
      --staleMarks;
      return {};
    }
    return Host(argv, i);
  };
  ASSERT_TRUE(tun::UnrouteAll(r.Runner()));
  const std::vector<Argv> calls = r.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kDelMark), 4);
}

TEST(Routes, RulesThatStayAreAnError) {
  RecordingRunner r;
  r.answer = [](const Argv& argv, size_t i) -> base::CommandResult {
    // The deletion still fails as if nothing matched, yet the listing shows a rule, so the error
    // has to come from the listing and not from the deletion's exit status.
    if (argv == kShowMark) return {"19281:\tnot from all fwmark 0x4b56 lookup 19286\n", {}};
    return Host(argv, i);
  };
  auto gone = tun::UnrouteAll(r.Runner());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "failed to remove the routing rules: still there: 19281:\tnot from all fwmark 0x4b56 lookup 19286\n");
}

struct FailingStep {
  const char* name;
  // A fragment of the formatted command line, which must match the add step alone. "pref 19281"
  // without the verb would also hit the deletion and the listing.
  const char* failing;
  const char* text;
};

class RouteAllFails : public ::testing::TestWithParam<FailingStep> {};

TEST_P(RouteAllFails, WithItsOwnTextAndTakesOutWhatWentIn) {
  RecordingRunner r;
  r.answer = [](const Argv& argv, size_t i) { return Host(argv, i, GetParam().failing); };
  auto routed = tun::RouteAll("kivro0", r.Runner());
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().message(),
            std::string(GetParam().text) + ": exit status 2, output: Error: argument is wrong\n");
  // After the failed add, the removals run again: nothing of ours stays.
  std::vector<Argv> calls = r.Calls();
  auto failed = std::find_if(calls.begin(), calls.end(), [](const Argv& a) {
    return base::FormatArgv(a).find(GetParam().failing) != std::string::npos;
  });
  // This must stop the test before failed + 1 is formed, since stepping past the end iterator is
  // undefined.
  ASSERT_NE(failed, calls.end());
  std::vector<Argv> after(failed + 1, calls.end());
  // For MarkRule the calls are five clearing commands, the route, the failed add, then these five.
  // The exact match also proves that the suppressing rule is not attempted after the failure.
  EXPECT_EQ(after, (std::vector<Argv>{kDelMark, kDelSuppress, kFlush, kShowSuppress, kShowMark}));
}

// Both rule steps expect the same error text, so only the fragment and the name tell them apart.
// The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Steps, RouteAllFails,
    ::testing::Values(FailingStep{"TableRoute", "route replace default", "failed to add the tunnel's default route"},
                      FailingStep{"MarkRule", "rule add pref 19281", "failed to add a routing rule"},
                      FailingStep{"SuppressingRule", "rule add pref 19280", "failed to add a routing rule"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
