// The host's own filter tables, saved before the first lock of a family and
// given back by the last switch that releases it. Each family of each network
// namespace has one root-only record file, so the families are held and
// released on their own, and namespaces (tests running side by side in their
// own among them) never share one.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace firewall {

enum class Family { kIPv4, kIPv6 };

// "IPv4" / "IPv6", for the lines the switches log.
const char* FamilyName(Family family);

// What the panel switch locked with, so that its rules can be put back on the
// host's table when the tunnel lets go of the family first.
struct PanelLock {
  std::string tunnelInterface;
  std::string serverIP;
  std::string run;  // the run that locked it (RunId); empty when unknown, which counts as ended
};

struct FamilyRecord {
  std::vector<std::string> holders;  // the switches that hold the family locked: "tunnel", "panel"
  std::string interface;             // the tunnel interface our locks let through
  std::optional<PanelLock> panel;    // while the panel holds the family
  std::optional<std::string>
      saved;  // the host's table (`*tables-save -t filter`); none when there is none to give back
  // The table as our last change left it (NormalizeTable), none when it could
  // not be read. The save stands only while the table still is this.
  std::optional<std::string> locked;
};

std::string Serialize(const FamilyRecord& record);
// None when the text is not a whole record as Serialize writes them.
std::optional<FamilyRecord> ParseFamilyRecord(std::string_view text);

// A dump without what changes on its own: comment lines (their time stamps)
// and the chains' packet counters.
std::string NormalizeTable(std::string_view dump);

// This process, told apart from a later one with the same PID: "<pid>:<start
// time in clock ticks>". Empty when /proc cannot tell.
std::string RunId();
// Whether the run that RunId named is still running.
bool RunLives(std::string_view run);

// "netns-" and base::NetworkNamespaceId(): the calling thread's namespace,
// where the iptables it starts act.
[[nodiscard]] base::Result<std::string> NamespaceId();
// "<dir>/<namespace id>-ipv4" (or -ipv6).
std::string RecordPath(const std::string& dir, const std::string& namespaceId, Family family);
// The record path for the calling thread's namespace.
[[nodiscard]] base::Result<std::string> RecordPath(const std::string& dir, Family family);

// An exclusive lock on one namespace's records for one call, across threads
// and processes alike ("<dir>/<namespace id>-lock"). The folder is made (mode
// 0700) when missing; one that is not a real directory of our own user with
// mode 0700 is refused as unsafe, since whoever controls it controls what
// gets restored. The wait for another call is bounded.
class SaveFolderLock {
 public:
  struct Failure {
    base::Error error;
    bool unsafe = false;  // the folder is there but not ours alone: use nothing in it
  };
  [[nodiscard]] static std::expected<SaveFolderLock, Failure> Take(
      const std::string& dir, const std::string& namespaceId,
      std::chrono::milliseconds wait = std::chrono::seconds(10));
  SaveFolderLock(SaveFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SaveFolderLock& operator=(SaveFolderLock&&) = delete;
  ~SaveFolderLock();

 private:
  explicit SaveFolderLock(int fd) : fd_(fd) {}
  int fd_;  // the lock file (or, while checking, the folder), open; closing it releases the lock
};

// The record, or none when there is no file.
[[nodiscard]] base::Result<std::optional<FamilyRecord>> ReadFamilyRecord(const std::string& path);
// Written to "<path>.new" with mode 0600 and renamed over path, so a reader
// sees the old file or the new one, never a part.
[[nodiscard]] base::Status WritePrivateFile(const std::string& path, std::string_view content);
[[nodiscard]] base::Status RemoveFile(const std::string& path);
// Why a table is set aside beside its record.
enum class AsideReason {
  kReplaced,       // a lock found again over a table made over since: the earlier save
  kChanges,        // our lock as someone changed it
  kChanged,        // a release found nothing of ours: the save, not applied
  kUnchecked,      // a release could not compare the table with our lock: the save, not applied
  kFailedRestore,  // the save did not go back
};
// The word in the file's name: "replaced", "changes", "changed", "unchecked",
// "failed-restore".
const char* AsideName(AsideReason reason);
// Whether the record goes with the table set aside.
enum class RecordAfterAside { kRemove, kKeep };
// Keeps the table `dump` where nothing reads it again by itself, in
// "<path>.<reason>-<date and time>" (a number added when that is taken),
// removes the record at path unless told to keep it, and returns the new
// file's name.
[[nodiscard]] base::Result<std::string> SetAside(const std::string& path, AsideReason reason, std::string_view dump,
                                                 RecordAfterAside record = RecordAfterAside::kRemove);

}  // namespace firewall
