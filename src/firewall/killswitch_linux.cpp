// The tunnel kill switch sets the policies to DROP before the flush and
// before any accept rule, so the host never passes unlisted traffic in
// between; the flush makes a second enable give the same table, not
// duplicates. The panel kill switch only appends to OUTPUT, so a second
// enable appends its rules again.
//
// Save and restore: each call holds its namespace's lock in the save folder
// from its first step to its last, so the two switches (threads of one
// program, or two programs) never interleave their rules. A record per family and namespace
// names its holders, the host's table and the table as our last change left
// it; comparing the live table with the last tells a lock of ours from a
// table someone changed since.
#include "firewall/killswitch_linux.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <span>

#include "base/udp.h"
#include "firewall/filter_table.h"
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

std::string LockRestoreInput(const std::vector<Argv>& vectors, std::string_view current) {
  std::string policies, chains, rules;
  for (const auto& argv : vectors) {
    if (argv.size() == 4 && argv[1] == "-P") {
      policies += fmt::format(":{} {} [0:0]\n", argv[2], argv[3]);
    } else if (argv.size() > 2 && argv[1] == "-A") {
      rules += fmt::format("{}\n", fmt::join(std::span(argv).subspan(1), " "));
    }
  }
  // A flush keeps the host's own chains, empty; a restore would drop those
  // it is not told about.
  while (!current.empty()) {
    size_t end = current.find('\n');
    std::string_view line = current.substr(0, end);
    current = end == std::string_view::npos ? std::string_view() : current.substr(end + 1);
    if (!line.starts_with(':')) continue;
    std::string_view chain = line.substr(1, line.find(' ') - 1);
    if (chain == "INPUT" || chain == "FORWARD" || chain == "OUTPUT" || chain.empty()) continue;
    chains += fmt::format(":{} - [0:0]\n", chain);
  }
  return fmt::format("*filter\n{}{}{}COMMIT\n", policies, chains, rules);
}

Argv SaveCommand(Family family) { return {fmt::format("{}-save", Program(family)), "-t", "filter"}; }

Argv RestoreCommand(Family family, const std::string& file, RestoreMode mode) {
  if (mode == RestoreMode::kOnlyListed) return {fmt::format("{}-restore", Program(family)), "--noflush", file};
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

// The errors of one call, which goes on regardless. A rule that did not go
// in or come out says what the host is left with, so it is reported before
// anything about saves, records and the folder.
class Errors {
 public:
  void Rule(base::Status st) {
    if (!st && !rule_) rule_ = std::move(st.error());
  }
  void Books(base::Error e) {
    if (!books_) books_ = std::move(e);
  }
  base::Status Take() {
    if (rule_) return base::Fail(std::move(*rule_));
    if (books_) return base::Fail(std::move(*books_));
    return {};
  }

 private:
  std::optional<base::Error> rule_, books_;
};

// This namespace's records under their lock, for one call. Without them the
// switches still lock and open, the plain way.
struct Books {
  std::optional<SaveFolderLock> lock;
  std::string namespaceId;

  bool Usable() const { return lock.has_value(); }
  std::string Path(const Host& host, Family family) const { return RecordPath(host.saveFolder, namespaceId, family); }
};

Books OpenBooks(const Host& host, const Reports& reports, Errors& errors) {
  Books books;
  auto id = NamespaceId();
  if (!id) {
    errors.Books(reports.other(id.error()));
    return books;
  }
  books.namespaceId = std::move(*id);
  auto lock = SaveFolderLock::Take(host.saveFolder, books.namespaceId);
  if (!lock) {
    errors.Books(reports.other(std::move(lock.error().error)));
    return books;
  }
  books.lock.emplace(std::move(*lock));
  return books;
}

// The family's table as the host has it now.
base::Result<std::string> Capture(Family family, const Host& host, const Reports& reports) {
  const Argv save = SaveCommand(family);
  auto result = host.runner(save, base::Output::Capture);
  if (!result.status) return base::Fail(reports.command({save, result.output, result.status.error()}));
  return std::move(result.output);
}

// Whether a save program's output is a table to give back: an empty one
// would restore nothing and leave the lock in place.
bool IsTable(const std::string& dump) { return dump.find("*filter\n") != std::string::npos; }

// Whether a table still carries a lock of ours: outbound dropped, with the
// tunnel interface let through. Someone may have added to it; a table without
// it has been replaced or opened by someone else.
bool LockStands(const std::string& normalized, const std::string& interface) {
  return normalized.find(":OUTPUT DROP\n") != std::string::npos &&
         normalized.find(fmt::format("-A OUTPUT -o {} -j ACCEPT\n", interface)) != std::string::npos;
}

// What the live table is, measured against the record.
enum class Found {
  kOurLock,      // exactly what our last change left
  kLockChanged,  // our lock, with changes someone made to it
  kReplaced,     // nothing of our lock left: someone else's table
  kUnknown,      // a side could not be read
};

// The three tables of a release, parsed: the save (none without one), the
// table as our lock left it, the table now.
struct Tables {
  std::optional<FilterTable> saved;
  FilterTable locked, current;
  std::string currentDump;  // as the save program printed it
};

std::optional<Tables> ParseTables(const FamilyRecord& record, const std::string& current) {
  if (!record.locked) return std::nullopt;
  auto locked = ParseFilterTable(*record.locked);
  auto now = ParseFilterTable(current);
  if (!locked || !now) return std::nullopt;
  Tables tables{
      .saved = std::nullopt, .locked = std::move(*locked), .current = std::move(*now), .currentDump = current};
  if (record.saved) {
    tables.saved = ParseFilterTable(*record.saved);
    if (!tables.saved) return std::nullopt;
  }
  return tables;
}

// Ours is whatever our vectors set: any DROP policy or rule line of our lock
// still in the table makes it our lock, changed, however much else someone
// flushed, opened or added.
Found Compare(const FamilyRecord& record, const base::Result<std::string>& current) {
  if (!record.locked || !current) return Found::kUnknown;
  const std::string now = NormalizeTable(*current);
  if (now == *record.locked) return Found::kOurLock;
  auto tables = ParseTables(record, *current);
  if (!tables) return Found::kUnknown;
  return HoldsAnyOf(OursIn(tables->saved, tables->locked, Scope::kAllChains), tables->current) ? Found::kLockChanged
                                                                                               : Found::kReplaced;
}

void SetAsideAndNote(const Host& host, const std::string& path, std::string_view why, std::string_view dump,
                     std::string_view line, const Reports& reports, Errors& errors, bool removeRecord = true) {
  auto aside = SetAside(path, why, dump, removeRecord);
  if (!aside) {
    errors.Books(reports.other(aside.error()));
    host.note(fmt::format("{}; keeping it failed: {}", line, aside.error().message()));
    return;
  }
  host.note(fmt::format("{} in {}", line, *aside));
}

// Writes the record again with the table as the lock left it.
void RecordLocked(const Host& host, Family family, const std::string& path, FamilyRecord& record,
                  const Reports& reports, Errors& errors) {
  auto after = Capture(family, host, reports);
  record.locked.reset();
  if (after) record.locked = NormalizeTable(*after);
  if (auto written = WritePrivateFile(path, Serialize(record)); !written) errors.Books(reports.other(written.error()));
}

// The panel's vectors for the record's panel lock.
std::vector<Argv> PanelVectors(const FamilyRecord& record) {
  if (!record.panel) return {};
  return EnablePanelKillSwitchCommands(record.panel->tunnelInterface, record.panel->serverIP);
}

// Locks one family for `holder`. The record is written before the vectors
// run, so a save is on disk before the first rule changes, and again after,
// with the table they left.
void LockFamily(const Host& host, const Books& books, Family family, const char* holder,
                const std::vector<Argv>& vectors, const std::string& interface, const std::optional<PanelLock>& panel,
                const Reports& reports, Errors& errors) {
  const char* name = FamilyName(family);
  // Without the records nothing is compared or saved: no capture either.
  base::Result<std::string> current = base::Fail("not captured");
  if (books.Usable()) {
    current = Capture(family, host, reports);
    if (!current) errors.Books(current.error());
  }

  std::optional<std::string> path;
  FamilyRecord record;
  std::optional<FamilyRecord> before;  // the record as it was
  if (books.Usable()) {
    path = books.Path(host, family);
    auto read = ReadFamilyRecord(*path);
    if (!read) {
      // Unreadable: leave it as it is rather than write over a save.
      errors.Books(reports.other(read.error()));
      path.reset();
    } else if (!*read) {
      if (current && LockStands(NormalizeTable(*current), interface)) {
        // A lock of ours without its record (the file was lost): what it
        // holds is not the host's table, so there is none to give back.
        host.note(
            fmt::format("{} filter table is already locked and its saved table is gone; it opens at release", name));
      } else if (current && IsTable(*current)) {
        record.saved = *current;
      }
    } else {
      before = **read;
      record = std::move(**read);
      switch (Compare(record, current)) {
        case Found::kReplaced:
          // An earlier lock was never opened, and the table has been made
          // over since: it is the host's now, and the old save would undo it.
          if (record.saved) {
            SetAsideAndNote(host, *path, "replaced", *record.saved,
                            fmt::format("{} filter table was changed after an earlier lock; saved it anew, the "
                                        "earlier save is",
                                        name),
                            reports, errors);
          }
          record.saved.reset();
          if (IsTable(*current)) record.saved = *current;
          break;
        case Found::kLockChanged: {
          // Still our lock: the host's own table is the earlier save, with
          // what the administrator did to the lock since carried onto it,
          // as a release now would give it back. The lock about to go in
          // flushes their lines; the changed table is kept for them too.
          auto tables = ParseTables(record, *current);
          int additions = 0;
          if (tables && record.saved) {
            ReleasePlan plan = ReleaseTable(tables->saved, tables->locked, tables->current, Scope::kAllChains);
            additions = plan.additions;
            if (additions > 0) record.saved = PrintFilterTable(plan.table);
          }
          SetAsideAndNote(host, *path, "changes", *current,
                          fmt::format("{} filter table was changed after an earlier lock; kept the earlier save "
                                      "with the {} change(s) made since on top, the changed table is",
                                      name, additions),
                          reports, errors, false);
          break;
        }
        case Found::kOurLock:
        case Found::kUnknown:
          break;
      }
    }
  }
  if (path) {
    if (std::ranges::find(record.holders, holder) == record.holders.end()) record.holders.emplace_back(holder);
    record.interface = interface;
    if (panel) record.panel = panel;
    if (auto written = WritePrivateFile(*path, Serialize(record)); !written) {
      errors.Books(reports.other(written.error()));
      path.reset();
    }
  }

  // IPv6 in one process: the restore replaces the table at once, or, when
  // it fails, changes nothing and the vectors lock as far as they can.
  if (family == Family::kIPv6 && path) {
    const std::string file = *path + ".restore";
    if (WritePrivateFile(file, LockRestoreInput(vectors, current ? *current : ""))) {
      base::CommandResult restored = host.runner(RestoreCommand(family, file), base::Output::Capture);
      (void)RemoveFile(file);
      if (restored.status) {
        RecordLocked(host, family, *path, record, reports, errors);
        return;
      }
      // The vector that fails in turn, if one does, reports what was said.
      host.note(fmt::format("{} filter table could not be locked in one step ({}); locking it rule by rule", name,
                            restored.status.error().message()));
    }
  }

  base::Status ran = RunAll({vectors.front()}, host.runner, reports.command);
  if (ran) {
    ran = RunAll({vectors.begin() + 1, vectors.end()}, host.runner, reports.command);
  } else if (path) {
    // Not even the first rule went in: nothing of the table is ours to hold.
    base::Status undone = before ? WritePrivateFile(*path, Serialize(*before)) : RemoveFile(*path);
    if (!undone) errors.Books(reports.other(undone.error()));
    path.reset();
  }
  errors.Rule(std::move(ran));
  if (path) RecordLocked(host, family, *path, record, reports, errors);
}

// Gives `dump` back to the family. False when it could not, with the error
// kept.
bool Restore(const Host& host, const std::string& recordPath, Family family, const std::string& dump,
             const Reports& reports, Errors& errors, RestoreMode mode = RestoreMode::kWholeTable) {
  // The restore programs read a file; the folder is root-only.
  const std::string file = recordPath + ".restore";
  if (auto written = WritePrivateFile(file, dump); !written) {
    errors.Books(reports.other(written.error()));
    return false;
  }
  base::Status st = RunAll({RestoreCommand(family, file, mode)}, host.runner, reports.command);
  (void)RemoveFile(file);
  errors.Rule(st);
  return st.has_value();
}

// The host's table with the panel's lock on it, as one restore input, so
// that OUTPUT never stands open in between: the policy line of OUTPUT set to
// DROP and the panel's rules appended to the filter table.
std::optional<std::string> WithPanelLock(const std::string& dump, const std::vector<Argv>& panel) {
  std::string out;
  bool inFilter = false, done = false;
  std::string_view rest = dump;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line == "*filter") inFilter = true;
    if (inFilter && line.starts_with(":OUTPUT ")) {
      out += ":OUTPUT DROP [0:0]\n";
      continue;
    }
    if (inFilter && line == "COMMIT" && !done) {
      // The first vector is the policy, set above.
      for (size_t i = 1; i < panel.size(); ++i) {
        out += fmt::format("{}\n", fmt::join(std::span(panel[i]).subspan(1), " "));
      }
      inFilter = false;
      done = true;
    }
    out += line;
    out += '\n';
  }
  if (!done) return std::nullopt;
  return out;
}

// Takes our lines out of the table one command at a time, when the table
// could not be given back in one restore: our DROP policies first, then our
// rules; nothing of anyone else's.
void RemoveOurs(const Host& host, Family family, const Tables& tables, Scope scope, bool keepOutputDropped,
                const Reports& reports, Errors& errors) {
  OurLines ours = OursIn(tables.saved, tables.locked, scope);
  // The panel's lock stays: OUTPUT is never opened on its way back.
  if (keepOutputDropped) ours.dropPolicies.erase("OUTPUT");
  for (const auto& argv : RemoveOursCommands(Program(family), ours, tables.current)) {
    errors.Rule(RunAll({argv}, host.runner, reports.command));
  }
}

// The panel's lock recorded by a run that has ended: nobody can clear its box
// any more (a new window shows it unticked), so it goes with the tunnel's.
void ForgetEndedPanel(const Host& host, Family family, FamilyRecord& record) {
  if (!record.panel || host.runLives(record.panel->run)) return;
  std::erase(record.holders, std::string(kPanel));
  record.panel.reset();
  host.note(
      fmt::format("the panel kill switch's {} lock was left by a run that has ended; released it with the "
                  "tunnel's",
                  FamilyName(family)));
}

// What a release does with the family, once the record and the table are
// read: give back the saved table (with what the administrator did since
// on top), or open the plain way, or leave the table alone.
void GiveBack(const Host& host, const std::string& path, Family family, const char* holder, FamilyRecord& record,
              const Tables& tables, Found found, const std::vector<Argv>& open, const Reports& reports,
              Errors& errors) {
  const char* name = FamilyName(family);
  const Scope scope = holder == std::string_view(kPanel) ? Scope::kOutputOnly : Scope::kAllChains;
  const ReleasePlan plan = ReleaseTable(tables.saved, tables.locked, tables.current, scope);
  // Unchanged, the save goes back as it was printed. The panel's release
  // names OUTPUT alone, so that nothing written to the other chains in the
  // meantime is undone.
  const RestoreMode mode = scope == Scope::kOutputOnly ? RestoreMode::kOnlyListed : RestoreMode::kWholeTable;
  std::string input = scope == Scope::kOutputOnly                ? PrintOutputChain(plan.table)
                      : found == Found::kOurLock && record.saved ? *record.saved
                                                                 : PrintFilterTable(plan.table);
  if (found == Found::kLockChanged) {
    SetAsideAndNote(host, path, "changes", tables.currentDump,
                    fmt::format("{} filter table was changed while locked; gave it back with the {} change(s) made "
                                "since on top, the changed table is",
                                name, plan.additions),
                    reports, errors, false);
  }
  const std::vector<Argv> panel = record.holders.empty() ? std::vector<Argv>{} : PanelVectors(record);
  if (!panel.empty()) {
    auto withPanel = WithPanelLock(input, panel);
    if (withPanel) input = std::move(*withPanel);
  }
  if (record.holders.empty() && !record.saved && plan.additions == 0) {
    // Nothing to give back and nothing of anyone else's: the plain way.
    errors.Rule(RunAll(open, host.runner, reports.command));
    return;
  }
  if (Restore(host, path, family, input, reports, errors, mode)) {
    // For the holder that stays, the host's table is now the one given back.
    if (!record.holders.empty() && plan.additions > 0) record.saved = PrintFilterTable(plan.table);
    return;
  }
  // Tried once: our lock comes out rule by rule, and the save is kept where
  // no later release applies it.
  RemoveOurs(host, family, tables, scope, !panel.empty(), reports, errors);
  errors.Rule(RunAll(panel, host.runner, reports.command));
  if (record.saved) {
    SetAsideAndNote(host, path, "failed-restore", *record.saved,
                    fmt::format("{} filter table could not be restored; opened it, the saved table is", name), reports,
                    errors, record.holders.empty());
    record.saved.reset();
  }
}

// Lets go of one family for `holder`. Every path ends with nothing of our
// lock left in the family (for a holder that is not the last: locked the way
// the other holder wants it), and nothing of anyone else's taken away.
void ReleaseFamily(const Host& host, const Books& books, Family family, const char* holder,
                   const std::vector<Argv>& open, const Reports& reports, Errors& errors) {
  auto openFamily = [&] { errors.Rule(RunAll(open, host.runner, reports.command)); };
  if (!books.Usable()) {
    openFamily();
    return;
  }
  const std::string path = books.Path(host, family);
  auto read = ReadFamilyRecord(path);
  if (!read) {
    openFamily();
    errors.Books(reports.other(read.error()));
    return;
  }
  if (!*read) {
    openFamily();
    return;
  }
  FamilyRecord record = std::move(**read);
  std::erase(record.holders, holder);
  if (holder == std::string_view(kPanel)) {
    record.panel.reset();
  } else {
    ForgetEndedPanel(host, family, record);
  }
  auto current = Capture(family, host, reports);
  if (!current) errors.Books(current.error());
  const char* name = FamilyName(family);
  Found found = Compare(record, current);
  // Kept for the other holder with the table as it is now (read again after
  // a change), or removed with the last holder.
  auto writeRecord = [&](bool changed) {
    if (record.holders.empty()) {
      if (auto removed = RemoveFile(path); !removed) errors.Books(reports.other(removed.error()));
      return;
    }
    if (changed) {
      auto after = Capture(family, host, reports);
      record.locked.reset();
      if (after) record.locked = NormalizeTable(*after);
    }
    if (auto written = WritePrivateFile(path, Serialize(record)); !written)
      errors.Books(reports.other(written.error()));
  };

  if (found == Found::kReplaced) {
    // Nothing of ours is left in it: someone else's table, left exactly as
    // it is.
    const std::string line = fmt::format("{} filter table was changed while locked; left it as it is", name);
    if (record.saved) {
      SetAsideAndNote(host, path, "changed", *record.saved, fmt::format("{}, the saved table is", line), reports,
                      errors, record.holders.empty());
    } else {
      host.note(line);
    }
    // For the other holder it is the host's table.
    record.saved.reset();
    if (IsTable(*current)) record.saved = *current;
    record.locked = NormalizeTable(*current);
    writeRecord(false);
    return;
  }
  if (!record.holders.empty() && holder == std::string_view(kPanel)) {
    // The tunnel's lock covers OUTPUT: removing anything would let traffic
    // past the tunnel while it is up.
    host.note(fmt::format("the tunnel still holds the {} lock; it is given back when the tunnel disconnects", name));
    writeRecord(false);
    return;
  }
  std::optional<Tables> tables = current ? ParseTables(record, *current) : std::nullopt;
  if (found == Found::kUnknown || !tables) {
    // Nothing shows what of the table is ours: it is opened the plain way
    // (with the panel's lock put back for a holder that stays), and the
    // save is kept, not applied.
    if (record.saved) {
      SetAsideAndNote(
          host, path, "unchecked", *record.saved,
          fmt::format("{} filter table could not be compared with our lock; opened it, the saved table is", name),
          reports, errors, record.holders.empty());
      record.saved.reset();
    }
    openFamily();
    errors.Rule(RunAll(PanelVectors(record), host.runner, reports.command));
  } else {
    GiveBack(host, path, family, holder, record, *tables, found, open, reports, errors);
  }
  if (!record.holders.empty()) host.note(fmt::format("the panel kill switch still holds the {} lock", name));
  writeRecord(true);
}

bool RecordExists(const Host& host, const Books& books, Family family) {
  if (!books.Usable()) return false;
  auto read = ReadFamilyRecord(books.Path(host, family));
  return !read || *read;
}

}  // namespace

base::Status EnableKillSwitch(const std::string& interfaceName, const std::string& serverIP, int serverPort,
                              const Host& host) {
  const Reports reports = TunnelReports();
  Errors errors;
  // A folder someone else controls could hand us any table to restore
  // later: nothing in it is used, and the lock goes in without records.
  Books books = OpenBooks(host, reports, errors);
  LockFamily(host, books, Family::kIPv4, kTunnel,
             EnableKillSwitchCommands(Family::kIPv4, interfaceName, serverIP, serverPort), interfaceName, std::nullopt,
             reports, errors);
  // Without IPv6 on the host nothing can leak that way.
  if (host.hasIPv6()) {
    LockFamily(host, books, Family::kIPv6, kTunnel,
               EnableKillSwitchCommands(Family::kIPv6, interfaceName, serverIP, serverPort), interfaceName,
               std::nullopt, reports, errors);
  }
  return errors.Take();
}

base::Status DisableKillSwitch(const Host& host) {
  const Reports reports = TunnelReports();
  Errors errors;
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
  Errors errors;
  Books books = OpenBooks(host, reports, errors);
  LockFamily(host, books, Family::kIPv4, kPanel, EnablePanelKillSwitchCommands(tunnelInterface, *serverIP),
             tunnelInterface, PanelLock{.tunnelInterface = tunnelInterface, .serverIP = *serverIP, .run = host.run},
             reports, errors);
  return errors.Take();
}

base::Status DisablePanelKillSwitch(const Host& host) {
  const Reports reports = PanelReports("disable killswitch error");
  Errors errors;
  Books books = OpenBooks(host, reports, errors);
  ReleaseFamily(host, books, Family::kIPv4, kPanel, DisablePanelKillSwitchCommands(), reports, errors);
  return errors.Take();
}

}  // namespace firewall
