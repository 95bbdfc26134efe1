// Everything IPv4 into the tunnel while it is up, the way policy routing
// lets a tunnel do it without touching the host's own routes:
//  - a table of ours with one route, the default through the interface;
//  - a rule that sends every packet without our mark to that table;
//  - a rule, just before it, that consults the main table without its
//    default route (suppress_prefixlength 0), so the host's more specific
//    routes (its own networks, the tunnel's /24) still win.
// The tunnel's own socket carries the mark (SO_MARK), so its datagrams to
// the server skip our table and follow the main table as it is at that
// moment: a new Wi-Fi, a new default route or a new address needs nothing
// from us. The rules and the table are ours by number; only the holder of
// the tunnel interface adds or removes them, so stale ones (a killed
// process) are removed by the next holder, and the host's own rules are
// never named.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/error.h"

namespace tun {

// The tunnel socket's mark, our routing table and our two rules' priorities
// (the suppressing rule first).
inline constexpr uint32_t kTunnelMark = 0x4b56;
inline constexpr int kRouteTable = 19286;
inline constexpr int kSuppressPriority = 19280;
inline constexpr int kTunnelPriority = 19281;

using Argv = std::vector<std::string>;

// The three `ip` commands that route everything through `interfaceName`, in
// the order they run: the table's default route, the mark rule, the
// suppressing rule.
std::vector<Argv> RouteAllCommands(const std::string& interfaceName);
// The commands that remove one of each of ours: the mark rule, the
// suppressing rule, the table's routes.
std::vector<Argv> UnrouteAllCommands();

// Removes whatever of ours is left, then adds the three. A failing command
// ends it with its own text ("failed to add the tunnel's default route: %v,
// output: %s" or "failed to add a routing rule: %v, output: %s"), and what
// went in is removed again.
[[nodiscard]] base::Status RouteAll(const std::string& interfaceName, const base::CommandRunner& runner);
// Removes every rule and route of ours; what is not there is no error.
// Reports the first removal that failed while something of ours remained.
[[nodiscard]] base::Status UnrouteAll(const base::CommandRunner& runner);

// Whether a network interface of that name exists in the calling thread's
// namespace.
bool InterfaceExists(const std::string& name);

}  // namespace tun
