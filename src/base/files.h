// Small file-system helpers. Errors name the operation and the path, then the
// system's reason ("mkdir /a/b: permission denied").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Lexical cleaning: repeated separators collapse, "." goes, ".." removes the
// element before it, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);
// dir + "/" + name, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// mkdir -p: each missing element is created with mode (before the umask);
// existing directories are accepted.
[[nodiscard]] Status MakeDirs(const std::string& path, mode_t mode);
// Creates path with mode (before the umask) or truncates it, then writes content.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view content, mode_t mode);
// Writes all of content to fd, short writes and interruptions taken care
// of; errors name path ("write <path>: <reason>").
[[nodiscard]] Status WriteAll(int fd, std::string_view content, std::string_view path);

// A folder reached without following a symbolic link that someone else could
// have planted: for a program running as root in a folder a user controls
// (a home that $HOME or $XDG_CONFIG_HOME names), a link there would send its
// writes anywhere. The path is walked one element at a time with openat and
// O_NOFOLLOW; a link on the way is followed only when the link and the folder
// holding it belong to root or to the effective user and that folder is not
// writable by its group or others, so only they could have put it there (a
// user's own ~/.config link to elsewhere is theirs). Names inside are never
// followed.
class Folder {
 public:
  // Opens path, making each missing element with mode (before the umask).
  // Errors: "mkdir <element>: <reason>" ("not a directory", "too many levels
  // of symbolic links" for a link that is not followed).
  [[nodiscard]] static Result<Folder> Make(const std::string& path, mode_t mode);
  // Opens path, making nothing; errors as "open <element>: <reason>".
  [[nodiscard]] static Result<Folder> Open(const std::string& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  const std::string& path() const { return path_; }
  // Creates or replaces the content of the regular file `name` (mode before
  // the umask for a new one). A link, a FIFO or a file with other names
  // (hard links) at the name is refused and left as it is.
  [[nodiscard]] Status WriteFile(std::string_view name, std::string_view content, mode_t mode) const;
  // Removes `name` (a link is removed, not what it names).
  [[nodiscard]] Status Remove(std::string_view name) const;

 private:
  Folder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static Result<Folder> Walk(const std::string& path, const mode_t* make);
  int fd_ = -1;
  std::string path_;
};

// "<op> <path>: <reason of errnum>".
Error PathError(std::string_view op, std::string_view path, int errnum);

// The calling thread's network namespace, as a file-name part: its cookie
// (SO_NETNS_COOKIE, never reused within a boot) as "<cookie>", or, on a
// kernel without cookies, "ino-<inode>" (inodes are reused once a namespace
// is gone). The thread's, not the process's: that is where the sockets it
// makes and the programs it starts act.
[[nodiscard]] Result<std::string> NetworkNamespaceId();

}  // namespace base
