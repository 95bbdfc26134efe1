// DNS through the tunnel on hosts without systemd-resolved: every question
// the host sends to port 53 of any server (what its resolver file names: the
// router, a local cache's upstream) is routed into the tunnel from the start
// (two routing rules, before the tunnel's own, so it leaves with the
// tunnel's address and passes the kill switch as tunnel traffic) and sent to
// the tunnel's DNS server instead (a nat chain of ours, jumped to from
// OUTPUT). The resolver file itself is never written, so NetworkManager,
// resolvconf or a hand-written file keep it as they like, and nothing of it
// needs giving back. Only the holder of the tunnel interface adds or removes
// these, so whatever it finds is a killed run's.
#pragma once

#include <string>
#include <vector>

#include "base/command.h"
#include "base/error.h"

namespace firewall {

inline constexpr const char* kDNSChain = "KIVRO-DNS";
// The DNS rules' priority: before the tunnel's (see tun/routes_linux.h),
// after the local table's, so a local cache is still asked locally.
inline constexpr int kDNSRulePriority = 19279;

using Argv = std::vector<std::string>;

// The commands that send DNS into the tunnel's routing table `table` and to
// `dns`, in the order they run (the jump last, once the chain is whole).
std::vector<Argv> RedirectDNSCommands(const std::string& dns, int table);

// Removes whatever of ours is left, then runs the commands above. A failing
// one ends it with "failed to redirect DNS into the tunnel: %v: %v, output:
// %s" (the command, the cause, what it printed),
// and what went in is removed again.
[[nodiscard]] base::Status RedirectDNS(const std::string& dns, int table, const base::CommandRunner& runner);
// Removes the rules and the jump (every copy) and the chain; what is not
// there is no error. "failed to remove the DNS redirection: still there: %s"
// when a rule or the nat table still names something of ours.
[[nodiscard]] base::Status UnredirectDNS(const base::CommandRunner& runner);

}  // namespace firewall
