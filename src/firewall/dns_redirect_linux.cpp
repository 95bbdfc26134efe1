#include "firewall/dns_redirect_linux.h"

#include <fmt/format.h>

namespace firewall {
namespace {

// Duplicated jumps can only come from a tool outside us; a few rounds take
// any such pile away without looping for ever.
constexpr int kMaxRemovals = 16;

Argv Nat(std::initializer_list<std::string> args) {
  Argv argv = {"iptables", "-t", "nat"};
  argv.insert(argv.end(), args);
  return argv;
}

// Removal names no table: whatever table a rule of ours points at, it goes.
Argv Rule(const char* verb, const char* protocol, int table = 0) {
  Argv argv = {"ip", "-4", "rule", verb, "pref", std::to_string(kDNSRulePriority), "ipproto", protocol, "dport", "53"};
  if (table != 0) argv.insert(argv.end(), {"table", std::to_string(table)});
  return argv;
}

// The lines of `text` that hold `needle`.
std::string LinesWith(const std::string& text, const std::string& needle) {
  std::string found;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find(needle) != std::string::npos) found += line + "\n";
    at = end + 1;
  }
  return found;
}

}  // namespace

std::vector<Argv> RedirectDNSCommands(const std::string& dns, int table) {
  return {
      Rule("add", "udp", table),
      Rule("add", "tcp", table),
      Nat({"-N", kDNSChain}),
      // A local cache (127.0.0.53, 127.0.1.1) is asked as before; its own
      // questions to its upstream are redirected like any other.
      Nat({"-A", kDNSChain, "-d", "127.0.0.0/8", "-j", "RETURN"}),
      Nat({"-A", kDNSChain, "-p", "udp", "--dport", "53", "-j", "DNAT", "--to-destination", dns}),
      Nat({"-A", kDNSChain, "-p", "tcp", "--dport", "53", "-j", "DNAT", "--to-destination", dns}),
      Nat({"-I", "OUTPUT", "-j", kDNSChain}),
  };
}

base::Status UnredirectDNS(const base::CommandRunner& runner) {
  for (const Argv& argv : {Rule("del", "udp"), Rule("del", "tcp"), Nat({"-D", "OUTPUT", "-j", kDNSChain})}) {
    for (int i = 0; i < kMaxRemovals; ++i) {
      if (!runner(argv, base::Output::Capture).status) break;
    }
  }
  (void)runner(Nat({"-F", kDNSChain}), base::Output::Capture);
  (void)runner(Nat({"-X", kDNSChain}), base::Output::Capture);
  auto rules = runner({"ip", "-4", "rule", "show", "pref", std::to_string(kDNSRulePriority)}, base::Output::Capture);
  auto nat = runner(Nat({"-S"}), base::Output::Capture);
  for (const auto* shown : {&rules, &nat}) {
    if (!shown->status) {
      return base::Fail(fmt::format("failed to list what is left of the DNS redirection: {}, output: {}",
                                    shown->status.error().message(), shown->output));
    }
  }
  const std::string left = rules.output + LinesWith(nat.output, kDNSChain);
  if (!left.empty()) return base::Fail(fmt::format("failed to remove the DNS redirection: still there: {}", left));
  return {};
}

base::Status RedirectDNS(const std::string& dns, int table, const base::CommandRunner& runner) {
  if (auto cleared = UnredirectDNS(runner); !cleared) return cleared;
  for (const Argv& argv : RedirectDNSCommands(dns, table)) {
    auto ran = runner(argv, base::Output::Capture);
    if (ran.status) continue;
    (void)UnredirectDNS(runner);  // nothing of a failed step stays
    return base::Fail(fmt::format("failed to redirect DNS into the tunnel: {}: {}, output: {}", base::FormatArgv(argv),
                                  ran.status.error().message(), ran.output));
  }
  return {};
}

}  // namespace firewall
