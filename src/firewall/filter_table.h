// A filter table as `iptables-save -t filter` (or ip6tables-save) prints it,
// reduced to what a lock changes: the chains with their policies and the rule
// lines of each. Pure text work, no process: what a release gives back is
// worked out here from three reads (the host's table before our lock, the
// table as our lock left it, the table now).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace firewall {

struct Chain {
  std::string name;
  std::string policy;              // "ACCEPT", "DROP"; "-" for a chain of the host's own
  std::vector<std::string> rules;  // whole lines as printed: "-A INPUT -i lo -j ACCEPT"
};

struct FilterTable {
  std::vector<Chain> chains;  // in the order printed

  const Chain* Find(std::string_view name) const;
  Chain* Find(std::string_view name);
};

// The *filter section of a save program's output; none when there is none.
// Comments and counters are dropped.
std::optional<FilterTable> ParseFilterTable(std::string_view dump);
// Input for the restore program: the chains, then every chain's rules, in
// order, as the save program prints them.
std::string PrintFilterTable(const FilterTable& table);

// OUTPUT alone, as input for a restore that leaves the other chains as they
// are (`--noflush`): its policy, a flush of it, and its rules.
std::string PrintOutputChain(const FilterTable& table);

// The chains a release gives back: every chain (the tunnel's lock flushed the
// whole table) or OUTPUT alone (the panel's lock is OUTPUT only).
enum class Scope { kAllChains, kOutputOnly };

// What our lock wrote into the table: the DROP policies it set (a chain the
// host already dropped on is the host's) and the rule lines it added, within
// the scope. Without a save every DROP policy and every rule of the lock is
// ours.
struct OurLines {
  std::set<std::string> dropPolicies;                      // chain names
  std::vector<std::pair<std::string, std::string>> rules;  // chain, line; once per line written
};
OurLines OursIn(const std::optional<FilterTable>& saved, const FilterTable& locked, Scope scope);

// Whether `current` still holds anything of ours: a DROP policy we set, or a
// rule line we wrote. A table that holds nothing of ours is someone else's.
bool HoldsAnyOf(const OurLines& ours, const FilterTable& current);

// The table to give back at release: the host's saved table (without one, an
// open table, as the plain disable leaves it) with what the administrator did
// to our lock put on top of it. An administrator's additions are rule lines
// that `current` has and `locked` has not (appended after the saved rules of
// their chain, in their order), chains our lock did not make, and policies
// they changed. Chains out of scope stay as `current` has them.
struct GivenBack {
  FilterTable table;
  int additions = 0;  // the administrator's lines carried over
};
GivenBack ReleaseTable(const std::optional<FilterTable>& saved, const FilterTable& locked, const FilterTable& current,
                       Scope scope);

// The commands that take our lines out of `current` one by one, for when the
// table cannot be given back in one restore: our DROP policies set to ACCEPT
// first, then a delete for each rule line of ours still there. Nothing of the
// administrator's is touched.
std::vector<std::vector<std::string>> RemoveOursCommands(const std::string& program, const OurLines& ours,
                                                         const FilterTable& current);

}  // namespace firewall
