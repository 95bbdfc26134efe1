/*
 * Turns a printed filter table into chains and rule lines, then compares such tables to tell the
 * lock's lines from the host's and the administrator's. OursIn sets the locked table against the
 * saved one; its result feeds HoldsAnyOf and RemoveOursCommands, which look for those lines in the
 * current table. ReleaseTable instead merges saved, locked and current into one table, which the
 * print functions turn into restore input. Rules are matched as exact text, so the tables compared
 * must spell the same rule alike. Nothing is kept between calls.
 */
#include "firewall/filter_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace firewall {
namespace {

constexpr std::array<std::string_view, 3> kBuiltIn = {"INPUT", "FORWARD", "OUTPUT"};

bool IsBuiltIn(std::string_view chain) { return std::ranges::find(kBuiltIn, chain) != kBuiltIn.end(); }

bool InScope(std::string_view chain, Scope scope) { return scope == Scope::kAllChains || chain == "OUTPUT"; }

// Cuts the first line off `text`, which the caller's loop uses as its cursor; a last line without
// a newline leaves `text` empty.
std::string_view NextLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

// The word after the first blank: the chain of "-A CHAIN ..." or ":CHAIN POLICY".
std::string_view Word(std::string_view line, size_t index) {
  // Each blank ends a word, so "-A OUTPUT -j DROP" with index 1 gives "OUTPUT"; too few words give
  // an empty view.
  for (size_t i = 0; i < index; ++i) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line = line.substr(space + 1);
  }
  return line.substr(0, line.find(' '));
}

// The lines of `of` that `minus` has not, each line of `minus` used once, in
// the order of `of`.
std::vector<std::string> Without(const std::vector<std::string>& of, const std::vector<std::string>* minus) {
  // A working copy, since each match is struck off: {a, a, b} minus {a} leaves {a, b}, so a second
  // copy of a rule still counts.
  std::vector<std::string> left = minus != nullptr ? *minus : std::vector<std::string>{};
  std::vector<std::string> out;
  for (const auto& line : of) {
    auto it = std::ranges::find(left, line);
    if (it != left.end()) {
      left.erase(it);
    } else {
      out.push_back(line);
    }
  }
  return out;
}

// What the plain disable leaves of a table: the same chains, the built-in
// ones accepting, no rule.
FilterTable Opened(const FilterTable& table) {
  FilterTable out;
  for (const auto& c : table.chains) out.chains.push_back({c.name, IsBuiltIn(c.name) ? "ACCEPT" : c.policy, {}});
  for (auto name : kBuiltIn) {
    // Adding the missing built-in chains means a base made here has an OUTPUT for ReleaseTable to
    // find.
    if (out.Find(name) == nullptr) out.chains.push_back({std::string(name), "ACCEPT", {}});
  }
  return out;
}

// Puts what the administrator did to `locked` (now `current`) on `into`.
int CarryOver(Chain& into, const Chain& current, const Chain* locked) {
  int additions = 0;
  // With no locked chain to compare, the policy is left alone and every current rule counts as an
  // addition. Rules deleted since the lock are not noticed, as only extra lines are looked for.
  if (locked != nullptr && current.policy != locked->policy) {
    into.policy = current.policy;
    ++additions;
  }
  for (auto& line : Without(current.rules, locked != nullptr ? &locked->rules : nullptr)) {
    into.rules.push_back(std::move(line));
    ++additions;
  }
  return additions;
}

// An iptables-save rule line as arguments: blanks split them, except inside
// double quotes (comments), where a backslash escapes the next character.
std::vector<std::string> Arguments(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (quoted) {
      if (ch == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (ch == '"') {
        quoted = false;
      } else {
        word += ch;
      }
    } else if (ch == ' ') {
      if (inWord) out.push_back(std::exchange(word, {}));
      inWord = false;
    } else if (ch == '"') {
      // An opening quote already starts a word, so "" yields an empty argument instead of
      // vanishing.
      quoted = inWord = true;
    } else {
      word += ch;
      inWord = true;
    }
  }
  // The last word has no blank after it to push it out.
  if (inWord) out.push_back(std::move(word));
  return out;
}

}  // namespace

const Chain* FilterTable::Find(std::string_view name) const {
  auto it = std::ranges::find(chains, name, &Chain::name);
  return it == chains.end() ? nullptr : &*it;
}

Chain* FilterTable::Find(std::string_view name) {
  // The pointer goes into the `chains` vector, so adding a chain may invalidate it.
  auto it = std::ranges::find(chains, name, &Chain::name);
  return it == chains.end() ? nullptr : &*it;
}

std::optional<FilterTable> ParseFilterTable(std::string_view dump) {
  FilterTable table;
  bool inFilter = false, done = false;
  while (!dump.empty() && !done) {
    std::string_view line = NextLine(dump);
    if (!inFilter) {
      // Sections of other tables before the filter one are skipped unread.
      inFilter = line == "*filter";
      continue;
    }
    if (line.starts_with(':')) {
      // For ":INPUT DROP [0:0]" the name is "INPUT" and the policy "DROP"; the counters are never
      // read.
      std::string_view name = Word(line.substr(1), 0);
      std::string_view policy = Word(line, 1);
      if (name.empty() || table.Find(name) != nullptr) return std::nullopt;
      table.chains.push_back({std::string(name), policy.empty() ? "-" : std::string(policy), {}});
    } else if (line.starts_with("-A ")) {
      Chain* chain = table.Find(Word(line, 1));
      // A rule must follow its chain's declaration; one for an undeclared chain rejects the whole
      // dump.
      if (chain == nullptr) return std::nullopt;
      chain->rules.emplace_back(line);
    } else if (line == "COMMIT") {
      done = true;
    } else if (!line.empty() && !line.starts_with('#')) {
      return std::nullopt;
    }
  }
  // Without COMMIT the dump may be cut short, and a partial table must not pass for the whole one.
  if (!done) return std::nullopt;
  return table;
}

std::string PrintFilterTable(const FilterTable& table) {
  std::string out = "*filter\n";
  // All chains are declared before the first rule, because a rule may jump to a chain listed
  // later.
  for (const auto& c : table.chains) out += fmt::format(":{} {} [0:0]\n", c.name, c.policy);
  for (const auto& c : table.chains) {
    for (const auto& line : c.rules) out += fmt::format("{}\n", line);
  }
  out += "COMMIT\n";
  return out;
}

std::string PrintOutputChain(const FilterTable& table) {
  const Chain* output = table.Find("OUTPUT");
  std::string out = "*filter\n";
  if (output != nullptr) {
    // Under `--noflush` the old rules would stay and the new ones pile up behind them, hence the
    // explicit flush.
    out += fmt::format(":OUTPUT {} [0:0]\n-F OUTPUT\n", output->policy);
    for (const auto& line : output->rules) out += fmt::format("{}\n", line);
  }
  out += "COMMIT\n";
  return out;
}

OurLines OursIn(const std::optional<FilterTable>& saved, const FilterTable& locked, Scope scope) {
  OurLines ours;
  for (const auto& l : locked.chains) {
    if (!InScope(l.name, scope)) continue;
    const Chain* s = saved ? saved->Find(l.name) : nullptr;
    if (l.policy == "DROP" && (s == nullptr || s->policy != "DROP")) ours.dropPolicies.insert(l.name);
    // Counted by copies: a line the save holds once and the lock twice is ours once.
    for (auto& line : Without(l.rules, s != nullptr ? &s->rules : nullptr)) ours.rules.emplace_back(l.name, line);
  }
  return ours;
}

bool HoldsAnyOf(const OurLines& ours, const FilterTable& current) {
  for (const auto& c : current.chains) {
    if (c.policy == "DROP" && ours.dropPolicies.contains(c.name)) return true;
  }
  return std::ranges::any_of(ours.rules, [&current](const auto& rule) {
    const Chain* c = current.Find(rule.first);
    return c != nullptr && std::ranges::find(c->rules, rule.second) != c->rules.end();
  });
}

GivenBack ReleaseTable(const std::optional<FilterTable>& saved, const FilterTable& locked, const FilterTable& current,
                       Scope scope) {
  const FilterTable base = saved ? *saved : Opened(current);
  GivenBack plan;
  if (scope == Scope::kOutputOnly) {
    plan.table = current;
    Chain* output = plan.table.Find("OUTPUT");
    const Chain* given = base.Find("OUTPUT");
    if (output == nullptr || given == nullptr) return plan;
    // Copied before the overwrite below, as CarryOver still needs the rules and policy the chain
    // has now.
    Chain now = *output;
    *output = *given;
    plan.additions = CarryOver(*output, now, locked.Find("OUTPUT"));
    return plan;
  }
  // Starting from the base brings back saved chains and rules even where the current table no
  // longer has them.
  plan.table = base;
  for (const auto& c : current.chains) {
    const Chain* l = locked.Find(c.name);
    Chain* into = plan.table.Find(c.name);
    if (into == nullptr) {
      // A chain of the administrator's, or one the save does not know.
      plan.table.chains.push_back({c.name, c.policy, {}});
      // Taken afresh from the vector, since the lookup above found nothing. A new chain with two
      // rules that the lock did not know adds three: one for itself, two for its rules.
      into = &plan.table.chains.back();
      if (l == nullptr) ++plan.additions;
    }
    plan.additions += CarryOver(*into, c, l);
  }
  return plan;
}

std::vector<std::vector<std::string>> RemoveOursCommands(const std::string& program, const OurLines& ours,
                                                         const FilterTable& current) {
  std::vector<std::vector<std::string>> cmds;
  for (const auto& c : current.chains) {
    // Policies open first, so that deleting our ACCEPT rules afterwards does not leave the chain
    // dropping what they let through.
    if (c.policy == "DROP" && ours.dropPolicies.contains(c.name)) cmds.push_back({program, "-P", c.name, "ACCEPT"});
  }
  // Lines are struck off this copy as their deletes are planned, so three of ours with two still
  // present give two commands, not a third that would fail.
  FilterTable left = current;
  for (const auto& [chain, line] : ours.rules) {
    Chain* c = left.Find(chain);
    if (c == nullptr) continue;
    auto it = std::ranges::find(c->rules, line);
    if (it == c->rules.end()) continue;
    c->rules.erase(it);
    std::vector<std::string> argv = Arguments(line);
    // The line's leading "-A" becomes the delete verb: "-A OUTPUT -o lo -j ACCEPT" turns into the
    // program, then -D OUTPUT -o lo -j ACCEPT. An empty line would leave no front to replace;
    // parsed rules start with "-A ".
    argv.front() = "-D";
    argv.insert(argv.begin(), program);
    cmds.push_back(std::move(argv));
  }
  return cmds;
}

}  // namespace firewall
