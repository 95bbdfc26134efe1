// Both kill switches, as rule lists run through the host's iptables and
// ip6tables by one runner, one process per rule; the tunnel's IPv6 lock goes
// in as one ip6tables-restore of the same rules where it can.
//  - The tunnel kill switch (EnableKillSwitch / DisableKillSwitch): the
//    host's IPv4 filter table locked down to loopback, the VPN server's UDP
//    address and the tunnel interface, and the IPv6 table to loopback and the
//    tunnel interface, for as long as the tunnel is up.
//  - The panel kill switch (EnablePanelKillSwitch / DisablePanelKillSwitch):
//    the settings tab's short IPv4 OUTPUT lock-down, independent of the
//    tunnel and turned on and off by the user.
// Each family (IPv4, IPv6) is held and given back on its own: the first
// switch that locks a family saves the host's table, the last one that
// releases it restores it, and the save stands only as long as the table is
// still what our lock left. The panel switch holds IPv4; the tunnel switch
// IPv4 and, where the host has it, IPv6. Locking never waits on that
// bookkeeping, and turning a switch off always ends with its families open;
// errors of the bookkeeping are reported once the rules have run. Interface
// names come from the caller, so the rules name the interface the caller made.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.h"
#include "base/error.h"
#include "base/log.h"
#include "firewall/saved_tables_linux.h"

namespace firewall {

using Argv = std::vector<std::string>;

// The rule lists, as data. The IPv6 lock has no UDP rule: the tunnel's own
// datagrams are IPv4.
std::vector<Argv> EnableKillSwitchCommands(Family family, const std::string& interfaceName, const std::string& serverIP,
                                           int serverPort);
std::vector<Argv> DisableKillSwitchCommands(Family family);
// "tun0" stays beside the tunnel's own interface: other tunnels may rely on it.
std::vector<Argv> EnablePanelKillSwitchCommands(const std::string& tunnelInterface, const std::string& serverIP);
std::vector<Argv> DisablePanelKillSwitchCommands();
// A lock's vectors as one restore input for the filter table: the policies
// and appended rules as they are, the flush implied, and the chains of
// `current` (the table as its save program printed it) declared empty, as
// the flush would leave them.
std::string LockRestoreInput(const std::vector<Argv>& vectors, std::string_view current);
// "iptables" / "ip6tables".
const char* FilterProgram(Family family);
// `iptables-save -t filter` / `ip6tables-save -t filter`.
Argv SaveCommand(Family family);
// `iptables-restore <file>` / `ip6tables-restore <file>`; with kOnlyListed
// (`--noflush`) the chains the file does not name stay as they are.
enum class RestoreMode { kWholeTable, kOnlyListed };
Argv RestoreCommand(Family family, const std::string& file, RestoreMode mode = RestoreMode::kWholeTable);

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
  // Where the switches say what they did with a save: set aside, kept for
  // another switch. Defaults to the standard-error log.
  std::function<void(std::string_view line)> note = base::Log;
  // This run, and whether the run that locked with the panel still runs: a
  // panel lock whose run has ended has no box left to clear it.
  std::string run = RunId();
  std::function<bool(std::string_view run)> runLives = RunLives;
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

// Enable: for IPv4, then IPv6 (skipped only on a host without IPv6), the
// table is saved (or the save kept, while the table is still our lock) and the
// family's vectors run. IPv6's go in as one restore, all at once, from a file
// in the save folder; when that cannot be (no folder, or the restore fails,
// which changes nothing and is noted), they run one by one. A vector that
// fails stops its family only; a save or file that fails never keeps a vector
// from running and is reported after them. An unsafe save folder is not used:
// the vectors run without records.
// Disable: per family, the last holder restores the save (or, without one,
// opens the table: ACCEPT policies and a flush), with whatever someone did to
// our lock since put on top; the tunnel letting go while the panel holds IPv4
// restores the host's table with the panel's lock on it, and a panel lock of
// a run that has ended goes with it. A table with nothing of our lock left in
// it is left as it is. A restore that fails takes our policies and rules out
// one by one and sets the save aside. Errors: the first failed rule, else the first failed save or file
// operation; FailedToRun for a command.
[[nodiscard]] base::Status EnableKillSwitch(const std::string& interfaceName, const std::string& serverIP,
                                            int serverPort, const Host& host = Host{});
[[nodiscard]] base::Status DisableKillSwitch(const Host& host = Host{});

// The server's address is resolved first: a name that does not resolve is an
// error before any rule changes. The panel holds IPv4 only. Disable gives
// OUTPUT back (opens it when nothing was saved) and touches no other chain;
// it leaves the table alone while the tunnel still holds IPv4 (its lock
// covers OUTPUT). Errors: "killswitch error: <cause>,
// output: <output>" (or "disable killswitch error: ..."), as text only:
// callers show the message.
[[nodiscard]] base::Status EnablePanelKillSwitch(const std::string& tunnelInterface, const std::string& serverAddress,
                                                 const Host& host = Host{});
[[nodiscard]] base::Status DisablePanelKillSwitch(const Host& host = Host{});
// The panel's lock that a run which has ended left on this namespace (a
// service that was killed): this run takes it over, so that it is released
// only when asked, as a lock of its own. The server address it lets
// through; none when no ended run's panel lock is recorded.
[[nodiscard]] base::Result<std::optional<std::string>> AdoptPanelKillSwitch(const Host& host = Host{});

}  // namespace firewall
