// The tunnel kill switch sets the policies to DROP before the flush and
// before any accept rule, so the host never passes unlisted traffic in
// between; the flush makes a second enable give the same table, not
// duplicates. The panel kill switch only appends to OUTPUT, so a second
// enable appends its rules again.
//
// Save and restore: each call holds the save folder's lock from its first
// step to its last, so the two switches (threads of one program, or two
// programs) never interleave their rules. A record per family and namespace
// names its holders, the host's table and the table as our last change left
// it; comparing the live table with the last tells a lock of ours from a
// table someone changed since.
#include "firewall/killswitch_linux.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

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

// The first error of a call; the rest of the call goes on regardless.
class FirstError {
 public:
  void Keep(base::Status st) {
    if (!st && first_) first_ = std::move(st);
  }
  void Keep(base::Error e) { Keep(base::Status(base::Fail(std::move(e)))); }
  base::Status Take() { return std::move(first_); }

 private:
  base::Status first_;
};

// The save folder under its lock, and this namespace's name in it, for one
// call. Without them the switches still lock and open, the Part's way.
struct Books {
  std::optional<SaveFolderLock> lock;
  std::string namespaceId;
  bool unsafe = false;

  bool Usable() const { return lock.has_value() && !namespaceId.empty(); }
  std::string Path(const Host& host, Family family) const { return RecordPath(host.saveFolder, namespaceId, family); }
};

Books OpenBooks(const Host& host, const Reports& reports, FirstError& errors) {
  Books books;
  auto lock = SaveFolderLock::Take(host.saveFolder);
  if (!lock) {
    books.unsafe = lock.error().unsafe;
    errors.Keep(reports.other(std::move(lock.error().error)));
    return books;
  }
  books.lock.emplace(std::move(*lock));
  auto id = NamespaceId();
  if (!id) {
    errors.Keep(reports.other(id.error()));
    return books;
  }
  books.namespaceId = std::move(*id);
  return books;
}

// The family's table as the host has it now.
base::Result<std::string> Capture(Family family, const Host& host, const Reports& reports) {
  const Argv save = SaveCommand(family);
  auto result = host.runner(save, base::Output::Capture);
  if (!result.status) return base::Fail(reports.command({save, result.output, result.status.error()}));
  return std::move(result.output);
}

// Whether someone changed the table after our last change: only when both
// sides are known.
bool ChangedSince(const FamilyRecord& record, const base::Result<std::string>& current) {
  return record.locked && current && NormalizeTable(*current) != *record.locked;
}

void SetAsideAndNote(const Host& host, const std::string& path, std::string_view why, std::string_view dump,
                     std::string_view line, const Reports& reports, FirstError& errors) {
  auto aside = SetAside(path, why, dump);
  if (!aside) {
    errors.Keep(reports.other(aside.error()));
    host.note(fmt::format("{}; keeping it failed: {}", line, aside.error().message()));
    return;
  }
  host.note(fmt::format("{}; the saved table is in {}", line, *aside));
}

// Locks one family for `holder`. The record is written before the vectors
// run, so a save is on disk before the first rule changes, and again after,
// with the table they left.
void LockFamily(const Host& host, const Books& books, Family family, const char* holder,
                const std::vector<Argv>& vectors, const Reports& reports, FirstError& errors) {
  auto current = Capture(family, host, reports);
  if (!current) errors.Keep(current.error());

  std::optional<std::string> path;
  FamilyRecord record;
  std::optional<FamilyRecord> before;  // the record as it was
  if (books.Usable()) {
    path = books.Path(host, family);
    auto read = ReadFamilyRecord(*path);
    if (!read) {
      // Unreadable: leave it as it is rather than write over a save.
      errors.Keep(reports.other(read.error()));
      path.reset();
    } else if (!*read) {
      if (current) record.saved = *current;
    } else {
      before = **read;
      record = std::move(**read);
      if (ChangedSince(record, current)) {
        // An earlier lock was never opened, and the table has been changed
        // since: it is the host's now, and the old save would undo that.
        const std::string line =
            fmt::format("{} filter table was changed after an earlier lock; saved it anew", FamilyName(family));
        if (record.saved) {
          SetAsideAndNote(host, *path, "replaced", *record.saved, line, reports, errors);
        } else {
          host.note(line);
        }
        record.saved = *current;
      }
    }
  }
  if (path) {
    if (std::ranges::find(record.holders, holder) == record.holders.end()) record.holders.emplace_back(holder);
    if (holder == std::string_view(kPanel)) record.panelRules = vectors;
    if (auto written = WritePrivateFile(*path, Serialize(record)); !written) {
      errors.Keep(reports.other(written.error()));
      path.reset();
    }
  }

  base::Status ran = RunAll({vectors.front()}, host.runner, reports.command);
  if (ran) {
    ran = RunAll({vectors.begin() + 1, vectors.end()}, host.runner, reports.command);
  } else if (path) {
    // Not even the first rule went in: nothing of the table is ours to hold.
    base::Status undone = before ? WritePrivateFile(*path, Serialize(*before)) : RemoveFile(*path);
    if (!undone) errors.Keep(reports.other(undone.error()));
    path.reset();
  }
  errors.Keep(std::move(ran));

  if (path) {
    auto after = Capture(family, host, reports);
    record.locked.reset();
    if (after) record.locked = NormalizeTable(*after);
    if (auto written = WritePrivateFile(*path, Serialize(record)); !written)
      errors.Keep(reports.other(written.error()));
  }
}

// Gives `dump` back to the family. False when it could not, with the error
// kept.
bool Restore(const Host& host, const std::string& recordPath, Family family, const std::string& dump,
             const Reports& reports, FirstError& errors) {
  // The restore programs read a file; the folder is root-only.
  const std::string file = recordPath + ".restore";
  base::Status st = WritePrivateFile(file, dump);
  if (!st) {
    st = base::Fail(reports.other(st.error()));
  } else {
    st = RunAll({RestoreCommand(family, file)}, host.runner, reports.command);
    (void)RemoveFile(file);
  }
  if (st) return true;
  errors.Keep(std::move(st));
  return false;
}

// Lets go of one family for `holder`. Every path ends with the family open,
// the table left to whoever changed it, or, for a holder that is not the last,
// locked the way the other holder wants it.
void ReleaseFamily(const Host& host, const Books& books, Family family, const char* holder,
                   const std::vector<Argv>& open, const Reports& reports, FirstError& errors) {
  auto openFamily = [&] { errors.Keep(RunAll(open, host.runner, reports.command)); };
  if (!books.Usable()) {
    openFamily();
    return;
  }
  const std::string path = books.Path(host, family);
  auto read = ReadFamilyRecord(path);
  if (!read) {
    openFamily();
    errors.Keep(reports.other(read.error()));
    return;
  }
  if (!*read) {
    openFamily();
    return;
  }
  FamilyRecord record = std::move(**read);
  std::erase(record.holders, holder);
  auto current = Capture(family, host, reports);
  if (!current) errors.Keep(current.error());
  const bool changed = ChangedSince(record, current);
  const char* name = FamilyName(family);

  if (record.holders.empty()) {
    if (changed) {
      const std::string line = fmt::format("{} filter table was changed while locked; left it as it is", name);
      if (record.saved) {
        SetAsideAndNote(host, path, "changed", *record.saved, line, reports, errors);
        return;
      }
      host.note(line);
    } else if (record.saved) {
      if (!Restore(host, path, family, *record.saved, reports, errors)) {
        // Tried once: the table is opened, and the save is kept where no
        // later release applies it.
        openFamily();
        SetAsideAndNote(host, path, "failed-restore", *record.saved,
                        fmt::format("{} filter table could not be restored; opened it", name), reports, errors);
        return;
      }
    } else {
      openFamily();
    }
    if (auto removed = RemoveFile(path); !removed) errors.Keep(reports.other(removed.error()));
    return;
  }

  // Another switch still holds the family.
  if (changed) {
    // Whoever changed it owns the table now, for the other holder too.
    const std::string line = fmt::format("{} filter table was changed while locked; left it as it is", name);
    if (record.saved) {
      SetAsideAndNote(host, path, "changed", *record.saved, line, reports, errors);
    } else {
      host.note(line);
    }
    record.saved = *current;
    record.locked = NormalizeTable(*current);
  } else if (holder == std::string_view(kPanel)) {
    // The tunnel's lock covers OUTPUT: removing anything would let traffic
    // past the tunnel while it is up.
    host.note(fmt::format("the tunnel still holds the {} lock; it is given back when the tunnel disconnects", name));
    record.panelRules.clear();
  } else {
    // The tunnel lets go first: the host's table with the panel's lock on
    // it, as the panel left it before the tunnel came.
    if (!record.saved || !Restore(host, path, family, *record.saved, reports, errors)) openFamily();
    errors.Keep(RunAll(record.panelRules, host.runner, reports.command));
    host.note(fmt::format("the panel kill switch still holds the {} lock", name));
    auto after = Capture(family, host, reports);
    record.locked.reset();
    if (after) record.locked = NormalizeTable(*after);
  }
  if (auto written = WritePrivateFile(path, Serialize(record)); !written) errors.Keep(reports.other(written.error()));
}

bool RecordExists(const Host& host, const Books& books, Family family) {
  if (!books.Usable()) return false;
  auto read = ReadFamilyRecord(books.Path(host, family));
  return read && *read;
}

}  // namespace

base::Status EnableKillSwitch(const std::string& interfaceName, const std::string& serverIP, int serverPort,
                              const Host& host) {
  const Reports reports = TunnelReports();
  FirstError errors;
  Books books = OpenBooks(host, reports, errors);
  // A folder someone else controls could hand us any table to restore later.
  if (books.unsafe) return errors.Take();
  LockFamily(host, books, Family::kIPv4, kTunnel,
             EnableKillSwitchCommands(Family::kIPv4, interfaceName, serverIP, serverPort), reports, errors);
  // Without IPv6 on the host nothing can leak that way.
  if (host.hasIPv6()) {
    LockFamily(host, books, Family::kIPv6, kTunnel,
               EnableKillSwitchCommands(Family::kIPv6, interfaceName, serverIP, serverPort), reports, errors);
  }
  return errors.Take();
}

base::Status DisableKillSwitch(const Host& host) {
  const Reports reports = TunnelReports();
  FirstError errors;
  Books books = OpenBooks(host, reports, errors);
  ReleaseFamily(host, books, Family::kIPv4, kTunnel, DisableKillSwitchCommands(Family::kIPv4), reports, errors);
  if (host.hasIPv6() || RecordExists(host, books, Family::kIPv6)) {
    ReleaseFamily(host, books, Family::kIPv6, kTunnel, DisableKillSwitchCommands(Family::kIPv6), reports, errors);
  }
  return errors.Take();
}

base::Status EnablePanelKillSwitch(const std::string& tunnelInterface, const std::string& serverAddress,
                                   const Host& host) {
  const Reports reports = PanelReports("killswitch error");
  // Resolved now: once OUTPUT drops, iptables could not ask a name server.
  auto serverIP = host.resolveIPv4(serverAddress);
  if (!serverIP) return base::Fail(reports.other(serverIP.error()));
  FirstError errors;
  Books books = OpenBooks(host, reports, errors);
  if (books.unsafe) return errors.Take();
  LockFamily(host, books, Family::kIPv4, kPanel, EnablePanelKillSwitchCommands(tunnelInterface, *serverIP), reports,
             errors);
  return errors.Take();
}

base::Status DisablePanelKillSwitch(const Host& host) {
  const Reports reports = PanelReports("disable killswitch error");
  FirstError errors;
  Books books = OpenBooks(host, reports, errors);
  ReleaseFamily(host, books, Family::kIPv4, kPanel, DisablePanelKillSwitchCommands(), reports, errors);
  return errors.Take();
}

}  // namespace firewall
