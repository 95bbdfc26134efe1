// The tunnel kill switch sets the policies to DROP before the flush and
// before any accept rule, so the host never passes unlisted traffic in
// between; the flush makes a second enable give the same table, not
// duplicates. The panel kill switch only appends to OUTPUT, so a second
// enable appends its rules again.
//
// Save and restore: each call holds the save folder's lock from its first
// step to its last, so the two switches (threads of one program, or two
// programs) never interleave their rules. Enable saves the tables when no
// file is there and adds the switch to the file's holders; disable takes the
// switch out, and when none is left restores the tables and removes the file.
#include "firewall/killswitch_linux.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/udp.h"
#include "firewall/saved_tables_linux.h"

namespace firewall {

namespace {

const char* Program(Family family) { return family == Family::kIPv4 ? "iptables" : "ip6tables"; }

}  // namespace

std::vector<Argv> EnableKillSwitchCommands(Family family, const std::string& interfaceName, const std::string& serverIP,
                                           int serverPort) {
  const std::string p = Program(family);
  std::vector<Argv> cmds = {
      {p, "-P", "INPUT", "DROP"},
      {p, "-P", "FORWARD", "DROP"},
      {p, "-P", "OUTPUT", "DROP"},
      {p, "-F"},
      {p, "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
      {p, "-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"},
  };
  if (family == Family::kIPv4) {
    const std::string port = std::to_string(serverPort);
    cmds.push_back({p, "-A", "OUTPUT", "-p", "udp", "-d", serverIP, "--dport", port, "-j", "ACCEPT"});
    cmds.push_back({p, "-A", "INPUT", "-p", "udp", "-s", serverIP, "--sport", port, "-j", "ACCEPT"});
  }
  cmds.push_back({p, "-A", "OUTPUT", "-o", interfaceName, "-j", "ACCEPT"});
  cmds.push_back({p, "-A", "INPUT", "-i", interfaceName, "-j", "ACCEPT"});
  // Replies to connections that exist, on any interface.
  cmds.push_back({p, "-A", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"});
  return cmds;
}

std::vector<Argv> DisableKillSwitchCommands(Family family) {
  const std::string p = Program(family);
  return {
      {p, "-P", "INPUT", "ACCEPT"},
      {p, "-P", "FORWARD", "ACCEPT"},
      {p, "-P", "OUTPUT", "ACCEPT"},
      {p, "-F"},
  };
}

std::vector<Argv> EnablePanelKillSwitchCommands(const std::string& tunnelInterface, const std::string& serverIP) {
  return {
      {"iptables", "-P", "OUTPUT", "DROP"},
      {"iptables", "-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"},
      {"iptables", "-A", "OUTPUT", "-d", serverIP, "-j", "ACCEPT"},
      {"iptables", "-A", "OUTPUT", "-o", "tun0", "-j", "ACCEPT"},
      {"iptables", "-A", "OUTPUT", "-o", tunnelInterface, "-j", "ACCEPT"},
      {"iptables", "-A", "OUTPUT", "-p", "udp", "--dport", "53", "-j", "ACCEPT"},
      {"iptables", "-A", "OUTPUT", "-p", "tcp", "--dport", "53", "-j", "ACCEPT"},
  };
}

std::vector<Argv> DisablePanelKillSwitchCommands() {
  return {
      {"iptables", "-P", "OUTPUT", "ACCEPT"},
      {"iptables", "-F", "OUTPUT"},
  };
}

Argv SaveCommand(Family family) { return {fmt::format("{}-save", Program(family)), "-t", "filter"}; }

Argv RestoreCommand(Family family, const std::string& file) {
  return {fmt::format("{}-restore", Program(family)), file};
}

bool HostHasIPv6() {
  struct stat st {};
  return stat("/proc/net/if_inet6", &st) == 0;
}

base::Result<std::string> ResolveIPv4(const std::string& host) {
  // An empty name would be "this host" to the resolver.
  if (host.empty()) return base::Fail("lookup : no such host");
  auto addr = base::ResolveUdpAddr(host + ":0");
  if (!addr) return base::Fail(addr.error());
  if (addr->v6) return base::Fail(fmt::format("lookup {}: no IPv4 address", host));
  return addr->IpString();
}

base::Error FailedToRun(const CommandFailure& failure) {
  return base::Error(
      fmt::format("failed to run {}: {}, {}", base::FormatArgv(failure.argv), failure.output, failure.cause.message()),
      failure.cause);
}

base::Status RunAll(const std::vector<Argv>& cmds, const base::CommandRunner& runner, const FailureReport& report) {
  for (const auto& argv : cmds) {
    auto result = runner(argv, base::Output::Capture);
    if (!result.status) return base::Fail(report({argv, result.output, result.status.error()}));
  }
  return {};
}

namespace {

constexpr const char* kTunnel = "tunnel";
constexpr const char* kPanel = "panel";

// How one switch words its errors: command failures, and everything else
// (files, name lookups).
struct Reports {
  FailureReport command = FailedToRun;
  std::function<base::Error(base::Error)> other = [](base::Error e) { return e; };
};

Reports TunnelReports() { return {}; }

// The panel keeps causes in its text only; nobody inspects the chain.
Reports PanelReports(std::string what) {
  return {
      .command =
          [what](const CommandFailure& failure) {
            return base::Error(fmt::format("{}: {}, output: {}", what, failure.cause.message(), failure.output));
          },
      .other = [what](base::Error e) { return base::Error(fmt::format("{}: {}", what, e.message())); },
  };
}

// The opening vectors of one switch for one family.
using OpenCommands = std::function<std::vector<Argv>(Family)>;

// Runs `save` and returns what it printed.
base::Result<std::string> Capture(const Argv& save, const Host& host, const Reports& reports) {
  auto result = host.runner(save, base::Output::Capture);
  if (!result.status) return base::Fail(reports.command({save, result.output, result.status.error()}));
  return std::move(result.output);
}

// Before the first rule of `holder`: the tables saved unless a save is there
// already, and the holder recorded. The caller holds the folder's lock.
base::Status HoldLocked(const Host& host, bool ipv6, const char* holder, const Reports& reports) {
  auto path = SaveFilePath(host.saveFolder);
  if (!path) return base::Fail(reports.other(path.error()));
  auto saved = ReadSavedTables(*path);
  if (!saved) return base::Fail(reports.other(saved.error()));

  SavedTables tables;
  if (*saved) {
    // An earlier lock that was never opened (a crash, or the other switch):
    // the file holds the host's rules, not ours.
    tables = std::move(**saved);
    if (std::ranges::find(tables.holders, holder) != tables.holders.end()) return {};
  } else {
    auto v4 = Capture(SaveCommand(Family::kIPv4), host, reports);
    if (!v4) return base::Fail(v4.error());
    tables.ipv4 = std::move(*v4);
    if (ipv6) {
      auto v6 = Capture(SaveCommand(Family::kIPv6), host, reports);
      if (!v6) return base::Fail(v6.error());
      tables.ipv6 = std::move(*v6);
    }
  }
  tables.holders.emplace_back(holder);
  if (auto written = WritePrivateFile(*path, Serialize(tables)); !written) {
    return base::Fail(reports.other(written.error()));
  }
  return {};
}

// Turning `holder` off: the last one restores, anyone else opens its own way.
base::Status Release(const Host& host, bool ipv6, const char* holder, const OpenCommands& open,
                     const Reports& reports) {
  auto lock = SaveFolderLock::Take(host.saveFolder);
  if (!lock) return base::Fail(reports.other(lock.error()));
  base::Status first;
  auto keepFirst = [&first](base::Status st) {
    if (!st && first) first = std::move(st);
  };
  auto openFamily = [&](Family family) { keepFirst(RunAll(open(family), host.runner, reports.command)); };
  auto openAll = [&] {
    openFamily(Family::kIPv4);
    if (ipv6 && first) openFamily(Family::kIPv6);
    return first;
  };

  auto path = SaveFilePath(host.saveFolder);
  if (!path) return base::Fail(reports.other(path.error()));
  auto saved = ReadSavedTables(*path);
  if (!saved) return base::Fail(reports.other(saved.error()));
  if (!*saved) return openAll();

  SavedTables tables = std::move(**saved);
  std::erase(tables.holders, holder);
  if (!tables.holders.empty()) {
    if (auto written = WritePrivateFile(*path, Serialize(tables)); !written) {
      return base::Fail(reports.other(written.error()));
    }
    return openAll();
  }

  bool restored = true;
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    const auto& dump = family == Family::kIPv4 ? tables.ipv4 : tables.ipv6;
    if (!dump) {
      if (family == Family::kIPv4 || ipv6) openFamily(family);
      continue;
    }
    // The restore programs read a file; the folder is root-only.
    const std::string file = *path + (family == Family::kIPv4 ? ".ipv4" : ".ipv6");
    base::Status st = WritePrivateFile(file, *dump);
    if (!st) {
      st = base::Fail(reports.other(st.error()));
    } else {
      st = RunAll({RestoreCommand(family, file)}, host.runner, reports.command);
      (void)RemoveFile(file);
    }
    if (!st) {
      // The user turned the switch off: open that table rather than leave the
      // host locked, and keep the file, which still holds the host's rules.
      restored = false;
      keepFirst(std::move(st));
      openFamily(family);
    }
  }
  base::Status done = restored ? RemoveFile(*path) : WritePrivateFile(*path, Serialize(tables));
  if (!done) keepFirst(base::Fail(reports.other(done.error())));
  return first;
}

}  // namespace

base::Status EnableKillSwitch(const std::string& interfaceName, const std::string& serverIP, int serverPort,
                              const Host& host) {
  const bool ipv6 = host.hasIPv6();
  auto lock = SaveFolderLock::Take(host.saveFolder);
  if (!lock) return base::Fail(lock.error());
  if (auto held = HoldLocked(host, ipv6, kTunnel, TunnelReports()); !held) return held;
  if (auto v4 = RunAll(EnableKillSwitchCommands(Family::kIPv4, interfaceName, serverIP, serverPort), host.runner);
      !v4) {
    return v4;
  }
  // Without IPv6 on the host nothing can leak that way.
  if (!ipv6) return {};
  return RunAll(EnableKillSwitchCommands(Family::kIPv6, interfaceName, serverIP, serverPort), host.runner);
}

base::Status DisableKillSwitch(const Host& host) {
  return Release(host, host.hasIPv6(), kTunnel, DisableKillSwitchCommands, TunnelReports());
}

base::Status EnablePanelKillSwitch(const std::string& tunnelInterface, const std::string& serverAddress,
                                   const Host& host) {
  const Reports reports = PanelReports("killswitch error");
  // Resolved now: once OUTPUT drops, iptables could not ask a name server.
  auto serverIP = host.resolveIPv4(serverAddress);
  if (!serverIP) return base::Fail(reports.other(serverIP.error()));
  auto lock = SaveFolderLock::Take(host.saveFolder);
  if (!lock) return base::Fail(reports.other(lock.error()));
  if (auto held = HoldLocked(host, host.hasIPv6(), kPanel, reports); !held) return held;
  return RunAll(EnablePanelKillSwitchCommands(tunnelInterface, *serverIP), host.runner, reports.command);
}

base::Status DisablePanelKillSwitch(const Host& host) {
  // The panel only ever locks IPv4 OUTPUT.
  auto open = [](Family family) {
    return family == Family::kIPv4 ? DisablePanelKillSwitchCommands() : std::vector<Argv>{};
  };
  return Release(host, host.hasIPv6(), kPanel, open, PanelReports("disable killswitch error"));
}

}  // namespace firewall
