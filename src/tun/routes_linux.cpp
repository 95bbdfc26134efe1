#include "tun/routes_linux.h"

#include <fmt/format.h>
#include <net/if.h>

namespace tun {
namespace {

// Duplicates can only come from a tool outside us; a few rounds take any
// such pile away without looping for ever.
constexpr int kMaxRemovals = 16;

std::string Table() { return std::to_string(kRouteTable); }
std::string Mark() { return fmt::format("{:#x}", kTunnelMark); }

Argv SuppressRule(const char* verb) {
  return {"ip", "-4", "rule", verb, "pref", std::to_string(kSuppressPriority), "table", "main", "suppress_prefixlength",
          "0"};
}
Argv MarkRule(const char* verb) {
  return {"ip", "-4", "rule", verb, "pref", std::to_string(kTunnelPriority), "not", "fwmark", Mark(), "table", Table()};
}

// Runs one removal until it finds nothing more to remove: `ip rule del`
// fails once no rule matches. Whether a failure means "none left" is told
// by listing our rules afterwards.
void RemoveAll(const Argv& argv, const base::CommandRunner& runner) {
  for (int i = 0; i < kMaxRemovals; ++i) {
    if (!runner(argv, base::Output::Capture).status) return;
  }
}

// Our rules as `ip -4 rule show` lists them, "" when none is left.
base::Result<std::string> OurRules(const base::CommandRunner& runner) {
  std::string ours;
  for (int pref : {kSuppressPriority, kTunnelPriority}) {
    auto shown = runner({"ip", "-4", "rule", "show", "pref", std::to_string(pref)}, base::Output::Capture);
    if (!shown.status) {
      return base::Fail(fmt::format("failed to list the routing rules: {}, output: {}", shown.status.error().message(),
                                    shown.output));
    }
    ours += shown.output;
  }
  return ours;
}

}  // namespace

std::vector<Argv> RouteAllCommands(const std::string& interfaceName) {
  return {
      {"ip", "-4", "route", "replace", "default", "dev", interfaceName, "table", Table()},
      MarkRule("add"),
      SuppressRule("add"),
  };
}

std::vector<Argv> UnrouteAllCommands() {
  return {MarkRule("del"), SuppressRule("del"), {"ip", "-4", "route", "flush", "table", Table()}};
}

base::Status UnrouteAll(const base::CommandRunner& runner) {
  const std::vector<Argv> cmds = UnrouteAllCommands();
  RemoveAll(cmds[0], runner);
  RemoveAll(cmds[1], runner);
  // The table empties itself when the interface goes; flushed anyway, for a
  // route someone added by hand. An empty table is no failure.
  (void)runner(cmds[2], base::Output::Capture);
  auto left = OurRules(runner);
  if (!left) return base::Fail(left.error());
  if (!left->empty()) return base::Fail(fmt::format("failed to remove the routing rules: still there: {}", *left));
  return {};
}

base::Status RouteAll(const std::string& interfaceName, const base::CommandRunner& runner) {
  // A killed holder's rules would make ours duplicates, which `ip` refuses.
  if (auto cleared = UnrouteAll(runner); !cleared) return cleared;
  const std::vector<Argv> cmds = RouteAllCommands(interfaceName);
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto ran = runner(cmds[i], base::Output::Capture);
    if (ran.status) continue;
    (void)UnrouteAll(runner);  // nothing of a failed step stays
    return base::Fail(fmt::format("{}: {}, output: {}",
                                  i == 0 ? "failed to add the tunnel's default route" : "failed to add a routing rule",
                                  ran.status.error().message(), ran.output));
  }
  return {};
}

bool InterfaceExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

}  // namespace tun
