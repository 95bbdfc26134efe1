// What is ours in a table is told from the record: the table as our last
// change left it, less the host's save. Any DROP policy or rule line of it
// still in the table makes the table our lock, changed, however much else
// someone flushed, opened or added; none of it makes the table someone
// else's.
#include "firewall/killswitch_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "firewall/filter_table.h"

namespace firewall {

const char* HolderName(Holder holder) { return holder == Holder::kTunnel ? "tunnel" : "panel"; }

namespace {

// Whether a save program's output is a table to give back: an empty one
// would restore nothing and leave the lock in place.
bool IsTable(const std::string& dump) { return dump.find("*filter\n") != std::string::npos; }

// The table now as the save a later release gives back, when it is one.
std::optional<std::string> SaveOf(const std::optional<std::string>& current) {
  if (current && IsTable(*current)) return current;
  return std::nullopt;
}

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

Found Compare(const FamilyRecord& record, const std::optional<std::string>& current) {
  if (!record.locked || !current) return Found::kUnknown;
  if (NormalizeTable(*current) == *record.locked) return Found::kOurLock;
  auto tables = ParseTables(record, *current);
  if (!tables) return Found::kUnknown;
  return HoldsAnyOf(OursIn(tables->saved, tables->locked, Scope::kAllChains), tables->current) ? Found::kLockChanged
                                                                                               : Found::kReplaced;
}

// The panel's vectors for the record's panel lock.
std::vector<Argv> PanelVectors(const FamilyRecord& record) {
  if (!record.panel) return {};
  return EnablePanelKillSwitchCommands(record.panel->tunnelInterface, record.panel->serverIP);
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

// A record kept for the other holder, or removed with the last.
RecordAfterAside KeepFor(const FamilyRecord& record) {
  return record.holders.empty() ? RecordAfterAside::kRemove : RecordAfterAside::kKeep;
}

// No record: the table now is the host's, unless it already is a lock of
// ours (its record was lost), which is not the host's table to give back.
LockOutcome PlanFirstLock(const FamilyRead& read, const LockAsk& ask, LockPlan& plan, FamilyRecord& record) {
  if (read.current && LockStands(NormalizeTable(*read.current), ask.interface)) {
    plan.notes.push_back(fmt::format(
        "{} filter table is already locked and its saved table is gone; it opens at release", FamilyName(read.family)));
    return LockOutcome::kLockWithoutRecord;
  }
  record.saved = SaveOf(read.current);
  return record.saved ? LockOutcome::kSave : LockOutcome::kNothingToSave;
}

// A record: another holder's lock, or one never opened (the program was
// killed).
LockOutcome PlanRelock(const FamilyRead& read, LockPlan& plan, FamilyRecord& record) {
  const char* name = FamilyName(read.family);
  switch (Compare(record, read.current)) {
    case Found::kReplaced:
      // The table has been made over since: it is the host's now, and the
      // old save would undo it.
      if (record.saved) {
        plan.asides.push_back({AsideReason::kReplaced, *record.saved,
                               fmt::format("{} filter table was changed after an earlier lock; saved it anew, the "
                                           "earlier save is",
                                           name)});
      }
      record.saved = SaveOf(read.current);
      return LockOutcome::kSaveAnew;
    case Found::kLockChanged: {
      // Still our lock: the host's own table is the earlier save, with what
      // the administrator did to the lock since carried onto it, as a
      // release now would give it back. The lock about to go in flushes
      // their lines; the changed table is kept for them too.
      auto tables = ParseTables(record, *read.current);
      int additions = 0;
      if (tables && record.saved) {
        GivenBack given = ReleaseTable(tables->saved, tables->locked, tables->current, Scope::kAllChains);
        additions = given.additions;
        if (additions > 0) record.saved = PrintFilterTable(given.table);
      }
      plan.asides.push_back({AsideReason::kChanges, *read.current,
                             fmt::format("{} filter table was changed after an earlier lock; kept the earlier save "
                                         "with the {} change(s) made since on top, the changed table is",
                                         name, additions),
                             RecordAfterAside::kKeep});
      return LockOutcome::kKeepSaveAndChanges;
    }
    case Found::kOurLock:
      return LockOutcome::kKeepSave;
    case Found::kUnknown:
      break;
  }
  return LockOutcome::kKeepSaveUnchecked;
}

}  // namespace

LockPlan PlanLock(const FamilyRead& read, const LockAsk& ask) {
  LockPlan plan{.vectors = ask.vectors};
  // A folder someone else controls could hand us any table to restore
  // later: nothing in it is used.
  if (read.folder != FolderState::kUsable) return plan;
  if (read.recordState == RecordState::kUnreadable) {
    // Left as it is rather than written over a save.
    plan.outcome = LockOutcome::kRecordUnreadable;
    return plan;
  }
  FamilyRecord record;
  if (read.recordState == RecordState::kRead) {
    record = read.record;
    plan.undo = read.record;
    plan.outcome = PlanRelock(read, plan, record);
  } else {
    plan.outcome = PlanFirstLock(read, ask, plan, record);
  }
  const std::string holder = HolderName(ask.holder);
  if (std::ranges::find(record.holders, holder) == record.holders.end()) record.holders.push_back(holder);
  record.interface = ask.interface;
  if (ask.panel) record.panel = ask.panel;
  plan.record = std::move(record);
  // IPv6 in one process: the restore replaces the table at once, or, when
  // it fails, changes nothing and the vectors lock as far as they can.
  if (read.family == Family::kIPv6) plan.oneRestore = LockRestoreInput(ask.vectors, read.current.value_or(""));
  return plan;
}

namespace {

// Nothing of ours is left: someone else's table, left exactly as it is, and
// for the other holder the host's table.
void PlanNothingOfOurs(const FamilyRead& read, ReleasePlan& plan) {
  FamilyRecord& record = plan.record;
  const std::string line =
      fmt::format("{} filter table was changed while locked; left it as it is", FamilyName(read.family));
  if (record.saved) {
    plan.asides.push_back(
        {AsideReason::kChanged, *record.saved, fmt::format("{}, the saved table is", line), KeepFor(record)});
  } else {
    plan.notes.push_back(line);
  }
  record.saved = SaveOf(read.current);
  record.locked = NormalizeTable(*read.current);
  plan.outcome = ReleaseOutcome::kNothingOfOurs;
  plan.recordStep = record.holders.empty() ? RecordStep::kRemove : RecordStep::kWrite;
}

// Nothing shows what of the table is ours: it is opened the plain way (with
// the panel's lock put back for a holder that stays), and the save is kept,
// not applied.
void PlanUnchecked(const FamilyRead& read, const ReleaseAsk& ask, ReleasePlan& plan) {
  FamilyRecord& record = plan.record;
  if (record.saved) {
    plan.asides.push_back(
        {AsideReason::kUnchecked, *record.saved,
         fmt::format("{} filter table could not be compared with our lock; opened it, the saved table is",
                     FamilyName(read.family)),
         KeepFor(record)});
    record.saved.reset();
  }
  plan.open = ask.open;
  plan.relock = PanelVectors(record);
  plan.outcome = ReleaseOutcome::kUnchecked;
}

// When the one restore fails: our lines come out one at a time (our DROP
// policies first, then our rules; nothing of anyone else's, and OUTPUT stays
// dropped under the panel's lock), the panel's lock goes back on, and the
// save is kept where no later release applies it.
void PlanFallback(const FamilyRead& read, const Tables& tables, Scope scope, RestoreStep& step,
                  const FamilyRecord& record) {
  OurLines ours = OursIn(tables.saved, tables.locked, scope);
  if (!step.relock.empty()) ours.dropPolicies.erase("OUTPUT");
  step.removeOurs = RemoveOursCommands(FilterProgram(read.family), ours, tables.current);
  if (record.saved) {
    step.aside = AsideStep{
        AsideReason::kFailedRestore, *record.saved,
        fmt::format("{} filter table could not be restored; opened it, the saved table is", FamilyName(read.family)),
        KeepFor(record)};
  }
}

// Gives the saved table back (with what the administrator did since on top),
// or opens the plain way when there is nothing to give back.
void PlanGiveBack(const FamilyRead& read, const ReleaseAsk& ask, const Tables& tables, Found found, ReleasePlan& plan) {
  const FamilyRecord& record = plan.record;
  const Scope scope = ask.holder == Holder::kPanel ? Scope::kOutputOnly : Scope::kAllChains;
  const GivenBack given = ReleaseTable(tables.saved, tables.locked, tables.current, scope);
  plan.outcome = found == Found::kOurLock ? ReleaseOutcome::kOurLock : ReleaseOutcome::kLockChanged;
  if (found == Found::kLockChanged) {
    plan.asides.push_back({AsideReason::kChanges, tables.currentDump,
                           fmt::format("{} filter table was changed while locked; gave it back with the {} change(s) "
                                       "made since on top, the changed table is",
                                       FamilyName(read.family), given.additions),
                           RecordAfterAside::kKeep});
  }
  if (record.holders.empty() && !record.saved && given.additions == 0) {
    plan.open = ask.open;
    return;
  }
  // Unchanged, the save goes back as it was printed. The panel's release
  // names OUTPUT alone, so that nothing written to the other chains in the
  // meantime is undone.
  RestoreStep step{.input = scope == Scope::kOutputOnly                ? PrintOutputChain(given.table)
                            : found == Found::kOurLock && record.saved ? *record.saved
                                                                       : PrintFilterTable(given.table),
                   .mode = scope == Scope::kOutputOnly ? RestoreMode::kOnlyListed : RestoreMode::kWholeTable};
  step.relock = record.holders.empty() ? std::vector<Argv>{} : PanelVectors(record);
  if (!step.relock.empty()) step.input = WithPanelLock(step.input, step.relock).value_or(step.input);
  // For the holder that stays, the host's table is now the one given back.
  if (!record.holders.empty() && given.additions > 0) step.savedAfter = PrintFilterTable(given.table);
  PlanFallback(read, tables, scope, step, record);
  plan.restore = std::move(step);
}

// The record without the holder that lets go; a panel lock of a run that has
// ended goes with the tunnel's, since nobody can clear its box any more (a
// new window shows it unticked).
void LetGo(const FamilyRead& read, const ReleaseAsk& ask, ReleasePlan& plan) {
  FamilyRecord& record = plan.record;
  std::erase(record.holders, std::string(HolderName(ask.holder)));
  if (ask.holder == Holder::kPanel) {
    record.panel.reset();
    return;
  }
  if (!record.panel || read.panelRun == PanelRun::kLives) return;
  std::erase(record.holders, std::string(HolderName(Holder::kPanel)));
  record.panel.reset();
  plan.notes.push_back(
      fmt::format("the panel kill switch's {} lock was left by a run that has ended; released it with the "
                  "tunnel's",
                  FamilyName(read.family)));
}

}  // namespace

// Every plan ends with nothing of our lock left in the family (for a holder
// that is not the last: locked the way the other holder wants it), and
// nothing of anyone else's taken away.
ReleasePlan PlanRelease(const FamilyRead& read, const ReleaseAsk& ask) {
  ReleasePlan plan;
  if (read.folder != FolderState::kUsable || read.recordState != RecordState::kRead) {
    plan.outcome = read.folder != FolderState::kUsable            ? ReleaseOutcome::kWithoutRecords
                   : read.recordState == RecordState::kUnreadable ? ReleaseOutcome::kRecordUnreadable
                                                                  : ReleaseOutcome::kNoRecord;
    plan.open = ask.open;
    return plan;
  }
  plan.record = read.record;
  LetGo(read, ask, plan);
  const FamilyRecord& record = plan.record;
  const Found found = Compare(record, read.current);
  if (found == Found::kReplaced) {
    PlanNothingOfOurs(read, plan);
    return plan;
  }
  if (!record.holders.empty() && ask.holder == Holder::kPanel) {
    // The tunnel's lock covers OUTPUT: removing anything would let traffic
    // past the tunnel while it is up.
    plan.notes.push_back(fmt::format("the tunnel still holds the {} lock; it is given back when the tunnel disconnects",
                                     FamilyName(read.family)));
    plan.outcome = ReleaseOutcome::kTunnelStillHolds;
    plan.recordStep = RecordStep::kWrite;
    return plan;
  }
  std::optional<Tables> tables = read.current ? ParseTables(record, *read.current) : std::nullopt;
  if (found == Found::kUnknown || !tables) {
    PlanUnchecked(read, ask, plan);
  } else {
    PlanGiveBack(read, ask, *tables, found, plan);
  }
  if (!record.holders.empty()) {
    plan.notesAfter.push_back(fmt::format("the panel kill switch still holds the {} lock", FamilyName(read.family)));
  }
  plan.recordStep = record.holders.empty() ? RecordStep::kRemove : RecordStep::kWriteAfterRead;
  return plan;
}

}  // namespace firewall
