// The host's own filter tables, saved before the first lock and given back
// when the last switch opens, in one root-only file per network namespace
// (named by the namespace's inode), so namespaces, and tests running side by
// side in their own, never share one. The file also names the switches that
// are on, so the one turned off last restores.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace firewall {

struct SavedTables {
  std::vector<std::string> holders;  // the switches that are on: "tunnel", "panel"
  std::optional<std::string> ipv4;   // `iptables-save -t filter` as it printed it
  std::optional<std::string> ipv6;   // `ip6tables-save -t filter`, when the host had IPv6
};

std::string Serialize(const SavedTables& tables);
SavedTables ParseSavedTables(std::string_view text);

// "<dir>/<inode of the calling thread's network namespace>": the thread's
// namespace, not the process's, as that is where the iptables it starts act.
[[nodiscard]] base::Result<std::string> SaveFilePath(const std::string& dir);

// An exclusive lock on the save folder (made, mode 0700, when missing) for
// one read-modify-write, across threads and processes alike.
class SaveFolderLock {
 public:
  [[nodiscard]] static base::Result<SaveFolderLock> Take(const std::string& dir);
  SaveFolderLock(SaveFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SaveFolderLock& operator=(SaveFolderLock&&) = delete;
  ~SaveFolderLock();

 private:
  explicit SaveFolderLock(int fd) : fd_(fd) {}
  int fd_;  // the folder, open; closing it releases the lock
};

// The saved tables, or none when there is no file.
[[nodiscard]] base::Result<std::optional<SavedTables>> ReadSavedTables(const std::string& path);
// Written to "<path>.new" with mode 0600 and renamed over path, so a reader
// sees the old file or the new one, never a part.
[[nodiscard]] base::Status WritePrivateFile(const std::string& path, std::string_view content);
[[nodiscard]] base::Status RemoveFile(const std::string& path);

}  // namespace firewall
