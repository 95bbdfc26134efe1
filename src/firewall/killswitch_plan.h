// What a kill switch does with one family, decided from what was read and
// nothing else: the folder, the record, the table. PlanLock and PlanRelease
// are pure (no process, no file); killswitch_linux.cpp reads, asks for a
// plan and runs it. Each outcome is one row of the README's kill-switch
// table, and the table test checks the same rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "firewall/killswitch_linux.h"
#include "firewall/saved_tables_linux.h"

namespace firewall {

// The switches that hold a family.
enum class Holder { kTunnel, kPanel };
// "tunnel" / "panel", as the record lists them.
const char* HolderName(Holder holder);

// The save folder: only one that is ours alone is used.
enum class FolderState { kUsable, kUnusable, kUnsafe };
enum class RecordState { kNone, kUnreadable, kRead };
// Whether the run that locked with the panel still runs.
enum class PanelRun { kLives, kEnded };

// What one call read of one family. The table is as the save program printed
// it, none when it was not read.
struct FamilyRead {
  Family family = Family::kIPv4;
  FolderState folder = FolderState::kUsable;
  RecordState recordState = RecordState::kNone;
  FamilyRecord record;  // when read
  std::optional<std::string> current;
  PanelRun panelRun = PanelRun::kEnded;  // for the record's panel lock, if any
};

// A table kept beside the record, and the line that says where.
struct AsideStep {
  AsideReason reason;
  std::string table;
  std::string line;  // said with " in <file>" after it
  RecordAfterAside record = RecordAfterAside::kRemove;
};

// A lock, by the table it finds.
enum class LockOutcome {
  kWithoutRecords,      // no folder of ours: the vectors run, nothing is read or saved
  kRecordUnreadable,    // the record is left as it is; the vectors run without one
  kSave,                // no record: the host's table is saved
  kNothingToSave,       // no record, and the table could not be read: held without a save
  kLockWithoutRecord,   // no record, but the table is a lock of ours: held without a save
  kKeepSave,            // a record, and the table is its lock: the save stands
  kKeepSaveUnchecked,   // a record, and the table cannot be compared with it: the save stands
  kKeepSaveAndChanges,  // a record, and its lock was changed: the changes go on the save
  kSaveAnew,            // a record, and nothing of its lock is left: the table is saved anew
};

struct LockAsk {
  Holder holder = Holder::kTunnel;
  std::vector<Argv> vectors;
  std::string interface;           // the tunnel interface the lock lets through
  std::optional<PanelLock> panel;  // the panel's lock, for the record
};

// Run in this order: the lines said, the tables set aside, the record
// written, the one restore tried, the vectors; then the record written again
// with the table they left.
struct LockPlan {
  LockOutcome outcome = LockOutcome::kWithoutRecords;
  std::vector<std::string> notes;
  std::vector<AsideStep> asides;
  std::optional<FamilyRecord> record;     // none: the lock goes in without records
  std::optional<FamilyRecord> undo;       // put back when not even the first vector goes in; none: removed
  std::optional<std::string> oneRestore;  // the whole lock as one restore input, tried before the vectors
  std::vector<Argv> vectors;
};

LockPlan PlanLock(const FamilyRead& read, const LockAsk& ask);

// A release, by the table it finds.
enum class ReleaseOutcome {
  kWithoutRecords,    // no folder of ours: opened the plain way
  kRecordUnreadable,  // opened the plain way, the record left as it is
  kNoRecord,          // opened the plain way
  kOurLock,           // exactly as our lock left it: the save goes back (none: the plain way)
  kLockChanged,       // our lock with changes: the save goes back with the changes on top
  kNothingOfOurs,     // someone else's table: left as it is
  kUnchecked,         // the table cannot be compared with our lock: opened the plain way
  kTunnelStillHolds,  // the panel lets go under the tunnel's lock: nothing changes
};

struct ReleaseAsk {
  Holder holder = Holder::kTunnel;
  std::vector<Argv> open;  // the plain way
};

// The table given back in one restore, and what happens when that fails:
// our lines come out one by one, the panel's lock goes back on, and the save
// is set aside and forgotten.
struct RestoreStep {
  std::string input;
  RestoreMode mode = RestoreMode::kWholeTable;
  std::optional<std::string> savedAfter;  // the record's save once it went back
  std::vector<Argv> removeOurs;           // each run on its own
  std::vector<Argv> relock;
  std::optional<AsideStep> aside;
};

enum class RecordStep {
  kNone,
  kRemove,
  kWrite,           // as planned
  kWriteAfterRead,  // with the table as the release left it
};

// Run in this order: the lines said, the tables set aside, the plain
// opening, the panel's lock put back, the restore, the lines said after,
// the record.
struct ReleasePlan {
  ReleaseOutcome outcome = ReleaseOutcome::kWithoutRecords;
  std::vector<std::string> notes;
  std::vector<AsideStep> asides;
  std::vector<Argv> open;
  std::vector<Argv> relock;
  std::optional<RestoreStep> restore;
  std::vector<std::string> notesAfter;
  RecordStep recordStep = RecordStep::kNone;
  FamilyRecord record;
};

ReleasePlan PlanRelease(const FamilyRead& read, const ReleaseAsk& ask);

}  // namespace firewall
