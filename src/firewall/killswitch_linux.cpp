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
//
// Per family, a call reads (the folder's state, the record, the table), asks
// killswitch_plan.cpp for a plan and runs its steps in order. The only
// choices left here are the ones a step's result makes: a record that could
// not be written is not used again, a lock that went in as one restore needs
// no vectors, a first vector that failed takes the record back, and a
// restore that failed runs the plan's way back without it.
#include "firewall/killswitch_linux.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <optional>
#include <span>

#include "base/udp.h"
#include "firewall/killswitch_plan.h"
#include "firewall/saved_tables_linux.h"

namespace firewall {

const char* FilterProgram(Family family) { return family == Family::kIPv4 ? "iptables" : "ip6tables"; }

std::vector<Argv> EnableKillSwitchCommands(Family family, const std::string& interfaceName, const std::string& serverIP,
                                           int serverPort) {
  const std::string p = FilterProgram(family);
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
  const std::string p = FilterProgram(family);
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

Argv SaveCommand(Family family) { return {fmt::format("{}-save", FilterProgram(family)), "-t", "filter"}; }

Argv RestoreCommand(Family family, const std::string& file, RestoreMode mode) {
  if (mode == RestoreMode::kOnlyListed) return {fmt::format("{}-restore", FilterProgram(family)), "--noflush", file};
  return {fmt::format("{}-restore", FilterProgram(family)), file};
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
  FolderState state = FolderState::kUnusable;

  bool Usable() const { return lock.has_value(); }
  std::string Path(const Host& host, Family family) const {
    return Usable() ? RecordPath(host.saveFolder, namespaceId, family) : std::string();
  }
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
    if (lock.error().unsafe) books.state = FolderState::kUnsafe;
    errors.Books(reports.other(std::move(lock.error().error)));
    return books;
  }
  books.lock.emplace(std::move(*lock));
  books.state = FolderState::kUsable;
  return books;
}

// The family's table as the host has it now.
base::Result<std::string> Capture(Family family, const Host& host, const Reports& reports) {
  const Argv save = SaveCommand(family);
  auto result = host.runner(save, base::Output::Capture);
  if (!result.status) return base::Fail(reports.command({save, result.output, result.status.error()}));
  return std::move(result.output);
}

void CaptureInto(const Host& host, FamilyRead& read, const Reports& reports, Errors& errors) {
  auto current = Capture(read.family, host, reports);
  if (!current) {
    errors.Books(current.error());
    return;
  }
  read.current = std::move(*current);
}

void ReadRecordInto(const Host& host, const Books& books, FamilyRead& read, const Reports& reports, Errors& errors) {
  auto record = ReadFamilyRecord(books.Path(host, read.family));
  if (!record) {
    read.recordState = RecordState::kUnreadable;
    errors.Books(reports.other(record.error()));
    return;
  }
  if (!*record) return;
  read.recordState = RecordState::kRead;
  read.record = std::move(**record);
}

// A lock reads the table, then the record; without the records nothing is
// compared or saved, so nothing is read either.
FamilyRead ReadForLock(const Host& host, const Books& books, Family family, const Reports& reports, Errors& errors) {
  FamilyRead read{.family = family, .folder = books.state};
  if (!books.Usable()) return read;
  CaptureInto(host, read, reports, errors);
  ReadRecordInto(host, books, read, reports, errors);
  return read;
}

// A release reads the record, then, when there is one, the table.
FamilyRead ReadForRelease(const Host& host, const Books& books, Family family, const Reports& reports, Errors& errors) {
  FamilyRead read{.family = family, .folder = books.state};
  if (!books.Usable()) return read;
  ReadRecordInto(host, books, read, reports, errors);
  if (read.recordState != RecordState::kRead) return read;
  if (read.record.panel && host.runLives(read.record.panel->run)) read.panelRun = PanelRun::kLives;
  CaptureInto(host, read, reports, errors);
  return read;
}

void SetAsideAndNote(const Host& host, const std::string& path, const AsideStep& aside, const Reports& reports,
                     Errors& errors) {
  auto file = SetAside(path, aside.reason, aside.table, aside.record);
  if (!file) {
    errors.Books(reports.other(file.error()));
    host.note(fmt::format("{}; keeping it failed: {}", aside.line, file.error().message()));
    return;
  }
  host.note(fmt::format("{} in {}", aside.line, *file));
}

bool WriteRecord(const std::string& path, const FamilyRecord& record, const Reports& reports, Errors& errors) {
  auto written = WritePrivateFile(path, Serialize(record));
  if (!written) errors.Books(reports.other(written.error()));
  return written.has_value();
}

// Writes the record again with the table as the call left it.
void RecordLocked(const Host& host, Family family, const std::string& path, FamilyRecord& record,
                  const Reports& reports, Errors& errors) {
  auto after = Capture(family, host, reports);
  record.locked.reset();
  if (after) record.locked = NormalizeTable(*after);
  WriteRecord(path, record, reports, errors);
}

// The whole lock in one restore. False when it did not go in, which changed
// nothing.
bool LockInOneStep(const Host& host, Family family, const std::string& path, const std::string& input) {
  // The restore programs read a file; the folder is root-only.
  const std::string file = path + ".restore";
  if (!WritePrivateFile(file, input)) return false;
  base::CommandResult restored = host.runner(RestoreCommand(family, file), base::Output::Capture);
  (void)RemoveFile(file);
  if (restored.status) return true;
  // The vector that fails in turn, if one does, reports what was said.
  host.note(fmt::format("{} filter table could not be locked in one step ({}); locking it rule by rule",
                        FamilyName(family), restored.status.error().message()));
  return false;
}

// The record is written before the vectors run, so a save is on disk before
// the first rule changes, and again after, with the table they left.
void RunLock(const Host& host, const Books& books, Family family, const LockPlan& plan, const Reports& reports,
             Errors& errors) {
  for (const auto& line : plan.notes) host.note(line);
  const std::string path = books.Path(host, family);
  for (const auto& aside : plan.asides) SetAsideAndNote(host, path, aside, reports, errors);
  std::optional<FamilyRecord> record = plan.record;
  if (record && !WriteRecord(path, *record, reports, errors)) record.reset();
  if (record && plan.oneRestore && LockInOneStep(host, family, path, *plan.oneRestore)) {
    RecordLocked(host, family, path, *record, reports, errors);
    return;
  }
  base::Status ran = RunAll({plan.vectors.front()}, host.runner, reports.command);
  if (ran) {
    ran = RunAll({plan.vectors.begin() + 1, plan.vectors.end()}, host.runner, reports.command);
  } else if (record) {
    // Not even the first rule went in: nothing of the table is ours to hold.
    base::Status undone = plan.undo ? WritePrivateFile(path, Serialize(*plan.undo)) : RemoveFile(path);
    if (!undone) errors.Books(reports.other(undone.error()));
    record.reset();
  }
  errors.Rule(std::move(ran));
  if (record) RecordLocked(host, family, path, *record, reports, errors);
}

// Gives the step's table back to the family. False when it could not, with
// the error kept.
bool Restore(const Host& host, const std::string& recordPath, Family family, const RestoreStep& step,
             const Reports& reports, Errors& errors) {
  // The restore programs read a file; the folder is root-only.
  const std::string file = recordPath + ".restore";
  if (auto written = WritePrivateFile(file, step.input); !written) {
    errors.Books(reports.other(written.error()));
    return false;
  }
  base::Status st = RunAll({RestoreCommand(family, file, step.mode)}, host.runner, reports.command);
  (void)RemoveFile(file);
  errors.Rule(st);
  return st.has_value();
}

// The restore, tried once; when it fails, the plan's way back without it.
void GiveBack(const Host& host, const std::string& path, Family family, const RestoreStep& step, FamilyRecord& record,
              const Reports& reports, Errors& errors) {
  if (Restore(host, path, family, step, reports, errors)) {
    if (step.savedAfter) record.saved = step.savedAfter;
    return;
  }
  for (const auto& argv : step.removeOurs) errors.Rule(RunAll({argv}, host.runner, reports.command));
  errors.Rule(RunAll(step.relock, host.runner, reports.command));
  if (step.aside) SetAsideAndNote(host, path, *step.aside, reports, errors);
  record.saved.reset();
}

void FinishRecord(const Host& host, Family family, const std::string& path, RecordStep step, FamilyRecord& record,
                  const Reports& reports, Errors& errors) {
  switch (step) {
    case RecordStep::kNone:
      return;
    case RecordStep::kRemove:
      if (auto removed = RemoveFile(path); !removed) errors.Books(reports.other(removed.error()));
      return;
    case RecordStep::kWrite:
      WriteRecord(path, record, reports, errors);
      return;
    case RecordStep::kWriteAfterRead:
      RecordLocked(host, family, path, record, reports, errors);
      return;
  }
}

void RunRelease(const Host& host, const Books& books, Family family, const ReleasePlan& plan, const Reports& reports,
                Errors& errors) {
  for (const auto& line : plan.notes) host.note(line);
  const std::string path = books.Path(host, family);
  for (const auto& aside : plan.asides) SetAsideAndNote(host, path, aside, reports, errors);
  errors.Rule(RunAll(plan.open, host.runner, reports.command));
  errors.Rule(RunAll(plan.relock, host.runner, reports.command));
  FamilyRecord record = plan.record;
  if (plan.restore) GiveBack(host, path, family, *plan.restore, record, reports, errors);
  for (const auto& line : plan.notesAfter) host.note(line);
  FinishRecord(host, family, path, plan.recordStep, record, reports, errors);
}

void LockFamily(const Host& host, const Books& books, Family family, const LockAsk& ask, const Reports& reports,
                Errors& errors) {
  const FamilyRead read = ReadForLock(host, books, family, reports, errors);
  RunLock(host, books, family, PlanLock(read, ask), reports, errors);
}

void ReleaseFamily(const Host& host, const Books& books, Family family, const ReleaseAsk& ask, const Reports& reports,
                   Errors& errors) {
  const FamilyRead read = ReadForRelease(host, books, family, reports, errors);
  RunRelease(host, books, family, PlanRelease(read, ask), reports, errors);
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
  // Without IPv6 on the host nothing can leak that way.
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    if (family == Family::kIPv6 && !host.hasIPv6()) continue;
    LockAsk ask{.holder = Holder::kTunnel,
                .vectors = EnableKillSwitchCommands(family, interfaceName, serverIP, serverPort),
                .interface = interfaceName};
    LockFamily(host, books, family, ask, reports, errors);
  }
  return errors.Take();
}

base::Status DisableKillSwitch(const Host& host) {
  const Reports reports = TunnelReports();
  Errors errors;
  Books books = OpenBooks(host, reports, errors);
  ReleaseFamily(host, books, Family::kIPv4, {Holder::kTunnel, DisableKillSwitchCommands(Family::kIPv4)}, reports,
                errors);
  if (host.hasIPv6() || RecordExists(host, books, Family::kIPv6)) {
    ReleaseFamily(host, books, Family::kIPv6, {Holder::kTunnel, DisableKillSwitchCommands(Family::kIPv6)}, reports,
                  errors);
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
  LockAsk ask{.holder = Holder::kPanel,
              .vectors = EnablePanelKillSwitchCommands(tunnelInterface, *serverIP),
              .interface = tunnelInterface,
              .panel = PanelLock{.tunnelInterface = tunnelInterface, .serverIP = *serverIP, .run = host.run}};
  LockFamily(host, books, Family::kIPv4, ask, reports, errors);
  return errors.Take();
}

base::Result<std::optional<std::string>> AdoptPanelKillSwitch(const Host& host) {
  const Reports reports = PanelReports("killswitch error");
  Errors errors;
  Books books = OpenBooks(host, reports, errors);
  FamilyRead read = ReadForRelease(host, books, Family::kIPv4, reports, errors);
  if (auto st = errors.Take(); !st) return std::unexpected(st.error());
  // A lock whose run still lives is that run's to clear.
  if (read.recordState != RecordState::kRead || !read.record.panel || read.panelRun == PanelRun::kLives) {
    return std::nullopt;
  }
  read.record.panel->run = host.run;
  if (auto st = WritePrivateFile(books.Path(host, Family::kIPv4), Serialize(read.record)); !st) {
    return std::unexpected(reports.other(st.error()));
  }
  return read.record.panel->serverIP;
}

base::Status DisablePanelKillSwitch(const Host& host) {
  const Reports reports = PanelReports("disable killswitch error");
  Errors errors;
  Books books = OpenBooks(host, reports, errors);
  ReleaseFamily(host, books, Family::kIPv4, {Holder::kPanel, DisablePanelKillSwitchCommands()}, reports, errors);
  return errors.Take();
}

}  // namespace firewall
