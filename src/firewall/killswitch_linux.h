// Both kill switches, as rule lists run through the host's iptables and
// ip6tables by one runner, one process per rule.
//  - The tunnel kill switch (EnableKillSwitch / DisableKillSwitch): the
//    host's IPv4 filter table locked down to loopback, the VPN server's UDP
//    address and the tunnel interface, and the IPv6 table to loopback and the
//    tunnel interface, for as long as the tunnel is up.
//  - The panel kill switch (EnablePanelKillSwitch / DisablePanelKillSwitch):
//    the settings tab's short IPv4 OUTPUT lock-down, independent of the
//    tunnel and turned on and off by the user.
// Before either changes a rule, the host's filter tables are saved (unless a
// save is there already: it then holds the host's rules, not ours); the
// switch turned off last restores them. Interface names come from the
// caller, so the rules name the interface the caller made.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/error.h"

namespace firewall {

using Argv = std::vector<std::string>;

enum class Family { kIPv4, kIPv6 };

// The rule lists, as data. The IPv6 lock has no UDP rule: the tunnel's own
// datagrams are IPv4.
std::vector<Argv> EnableKillSwitchCommands(Family family, const std::string& interfaceName, const std::string& serverIP,
                                           int serverPort);
std::vector<Argv> DisableKillSwitchCommands(Family family);
// "tun0" stays beside the tunnel's own interface: other tunnels may rely on it.
std::vector<Argv> EnablePanelKillSwitchCommands(const std::string& tunnelInterface, const std::string& serverIP);
std::vector<Argv> DisablePanelKillSwitchCommands();
// `iptables-save -t filter` / `ip6tables-save -t filter`.
Argv SaveCommand(Family family);
// `iptables-restore <file>` / `ip6tables-restore <file>`.
Argv RestoreCommand(Family family, const std::string& file);

inline constexpr const char* kSaveFolder = "/run/kivrovpn";

// Whether the host has IPv6 at all: /proc/net/if_inet6 exists.
bool HostHasIPv6();
// The first IPv4 address of a host name or the address itself; errors such
// as "lookup vpn.example: no such host".
[[nodiscard]] base::Result<std::string> ResolveIPv4(const std::string& host);

// What the switches act on; tests replace each part.
struct Host {
  base::CommandRunner runner = base::HostRunner();
  std::string saveFolder = kSaveFolder;
  std::function<bool()> hasIPv6 = HostHasIPv6;
  std::function<base::Result<std::string>(const std::string& host)> resolveIPv4 = ResolveIPv4;
};

// The vector that failed, what it printed and why.
struct CommandFailure {
  const Argv& argv;
  const std::string& output;
  const base::Error& cause;
};
// Turns a failure into the error the run returns.
using FailureReport = std::function<base::Error(const CommandFailure&)>;

// "failed to run [argv]: <output>, <cause>", wrapping the cause.
base::Error FailedToRun(const CommandFailure& failure);

// Runs the vectors in order with their output captured; the first failure
// stops the run and is returned as `report` describes it. Nothing is rolled
// back: the rules that went in stay in effect.
[[nodiscard]] base::Status RunAll(const std::vector<Argv>& cmds, const base::CommandRunner& runner,
                                  const FailureReport& report = FailedToRun);

// Enable: save, then the IPv4 vectors, then the IPv6 ones (skipped only on a
// host without IPv6). A save that fails is an error before any rule changes.
// Disable: the last switch on restores the saved tables and removes the file
// (a restore that fails is reported, and that table opened as below, the file
// kept); otherwise, or with no saved file, the tables open: ACCEPT policies
// and a flush. Errors: FailedToRun for a command, or a file operation.
[[nodiscard]] base::Status EnableKillSwitch(const std::string& interfaceName, const std::string& serverIP,
                                            int serverPort, const Host& host = Host{});
[[nodiscard]] base::Status DisableKillSwitch(const Host& host = Host{});

// The server's address is resolved first: a name that does not resolve is an
// error before any rule changes. Disable opens OUTPUT (IPv4) when another
// switch is still on or nothing was saved. Errors: "killswitch error: <cause>,
// output: <output>" (or "disable killswitch error: ..."), as text only:
// callers show the message.
[[nodiscard]] base::Status EnablePanelKillSwitch(const std::string& tunnelInterface, const std::string& serverAddress,
                                                 const Host& host = Host{});
[[nodiscard]] base::Status DisablePanelKillSwitch(const Host& host = Host{});

}  // namespace firewall
