/*
 * Manages the launch-on-login entry of another user while the process runs as root. ElevatingUser
 * reads from the environment who that user is; SetUserAutoStart looks up the account, prepares the
 * paths and has a child process with that user's credentials do the file work in AsUser. The child
 * answers with a step, an errno and sometimes a folder index, from which the parent builds the
 * error. StartingLauncher separately checks whether the parent process is the launcher script.
 */
#include "host/autostart_user.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "base/command.h"
#include "base/files.h"

namespace host {
namespace {

// The steps of the child's file work that can fail; the parent turns the
// step and errno into the message, so the child calls nothing but system
// calls (base::RunAs).
enum Step : int { kDone, kMkdir, kOpen, kWrite, kClose, kRemove };

// What the child needs to become the user, gathered beforehand because account lookups are library
// calls that it must not make.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;
};

// getpwuid_r() returns its error code instead of setting errno. ERANGE means the buffer was too
// small and is retried with twice the size; success with a null result means that there is no such
// user.
base::Result<User> LookUp(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return base::Fail(base::Error::FromErrno(fmt::format("look up user {}", uid), rc));
  if (found == nullptr) return base::Fail(fmt::format("look up user {}: no such user", uid));
  // The strings in pw point into buf, so they are copied before buf goes away.
  User u{.uid = uid, .gid = pw.pw_gid, .name = pw.pw_name, .home = pw.pw_dir};
  // When the list does not fit, getgrouplist() fails and sets n to the number needed: with 40
  // groups the first call sets n to 40, the second fits, and the last resize trims the spare
  // element.
  int n = 32;
  u.groups.resize(static_cast<size_t>(n));
  while (getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &n) < 0) u.groups.resize(static_cast<size_t>(n) + 1);
  u.groups.resize(static_cast<size_t>(n));
  return u;
}

// The folder and every parent of it, outermost first.
std::vector<std::string> Prefixes(const std::string& dir) {
  std::vector<std::string> out;
  // The search starts after the leading slash, so "/" itself is not listed: /home/u/.config gives
  // /home, /home/u and /home/u/.config.
  for (size_t i = dir.find('/', 1); i != std::string::npos; i = dir.find('/', i + 1)) out.push_back(dir.substr(0, i));
  out.push_back(dir);
  return out;
}

// Runs in the child, as the user: the file work. Only system calls.
base::ChildReport AsUser(const std::vector<std::string>& dirs, const std::string& file,
                         const std::optional<std::string>& entry) {
  if (!entry) {
    // unlink() removes a symbolic link itself, not its target. A missing file counts as a failure.
    if (unlink(file.c_str()) != 0) return {kRemove, errno};
    return {};
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    struct stat st {};
    // stat() follows links, so a .config that links to a folder elsewhere is accepted; the process
    // has only the user's rights here.
    if (stat(dirs[i].c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return {kMkdir, ENOTDIR, static_cast<int>(i)};
      continue;
    }
    if (mkdir(dirs[i].c_str(), 0755) != 0) {
      // Another process may have made the folder since the stat(), so a failed mkdir() counts only
      // if no folder is there now. The errno is saved because lstat() may overwrite it.
      int err = errno;
      if (lstat(dirs[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {kMkdir, err, static_cast<int>(i)};
    }
  }
  int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return {kOpen, errno};
  size_t done = 0;
  while (done < entry->size()) {
    // A write may take only part of the data: if 100 of 300 bytes went out, the next round starts
    // at byte 100 with 200 left.
    ssize_t n = write(out, entry->data() + done, entry->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {kWrite, errno};
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems, NFS among them, report a failed write only on close.
  if (close(out) != 0) return {kClose, errno};
  return {};
}

}  // namespace

base::Result<std::optional<uid_t>> ElevatingUser(const std::function<std::string(const char* name)>& getenv,
                                                 uid_t euid) {
  if (euid != 0) return std::nullopt;
  // The first variable that is not empty decides. A malformed PKEXEC_UID is an error and a zero
  // means no user; neither falls back to SUDO_UID.
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const std::string value = getenv(name);
    if (value.empty()) continue;
    // Wider than uid_t, so 4294967295 is read in full and then refused, not wrapped. The check on
    // end refuses trailing text such as "1000x".
    unsigned long long uid = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
    // (uid_t)-1 means "no user" to the system calls.
    if (ec != std::errc() || end != value.data() + value.size() || uid >= std::numeric_limits<uid_t>::max()) {
      return base::Fail(fmt::format("${} is not a user id: \"{}\"", name, value));
    }
    if (uid == 0) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

bool RunsScript(pid_t pid, const std::string& scriptPath) {
  struct stat want {};
  if (stat(scriptPath.c_str(), &want) != 0) return false;
  // The words are separated by null bytes. If the process is gone, the text is empty and the
  // answer is false.
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  size_t start = 0;
  for (int word = 0; word < 3 && start < cmdline.size(); ++word) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    std::string arg = cmdline.substr(start, end - start);
    start = end + 1;
    if (arg.empty()) continue;
    // A relative path is relative to that process's working folder.
    if (arg.front() != '/') arg = fmt::format("/proc/{}/cwd/{}", pid, arg);
    struct stat st {};
    // Comparing device and inode instead of names also matches a script started through a link or
    // another spelling of its path.
    if (stat(arg.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
  }
  return false;
}

std::string StartingLauncher() {
#ifdef KIVRO_LAUNCHER_PATH
  // Meaningful only while the launcher still runs: once it has exited, getppid() names the process
  // that adopted this one.
  if (RunsScript(getppid(), KIVRO_LAUNCHER_PATH)) return KIVRO_LAUNCHER_PATH;
#endif
  return "";
}

base::Status SetUserAutoStart(uid_t uid, const std::optional<std::string>& entry) {
  base::Result<User> user = LookUp(uid);
  if (!user) return base::Fail(user.error());
  if (user->home.empty()) return base::Fail(fmt::format("user {} has no home folder", user->name));
  std::string home = user->home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // A home of "/" becomes empty here, so the path does not start with two slashes.
  const std::string autostartDir = (home == "/" ? "" : home) + "/.config/autostart";
  const std::string file = autostartDir + "/kivrovpn.desktop";
  const std::vector<std::string> dirs = Prefixes(autostartDir);

  base::Result<base::ChildResult> child = base::RunAs({.uid = user->uid, .gid = user->gid, .groups = user->groups},
                                                      [&dirs, &file, &entry] { return AsUser(dirs, file, entry); });
  if (!child) return base::Fail(child.error());
  // The child ended before it could report, for instance killed by a signal, so only its wait
  // status is left to show.
  if (!child->report) {
    return base::Fail(fmt::format("autostart as user {}: the helper process ended without a word (status {})",
                                  user->name, child->waitStatus));
  }
  const base::ChildReport& r = *child->report;
  switch (r.step) {
    case kDone:
      return {};
    // This step is not in the Step list: it stands for a failure to take on the user's identity,
    // before any file work.
    case base::kCredentialsStep:
      return base::Fail(base::Error::FromErrno(fmt::format("switch to user {}", user->name), r.err));
    case kMkdir:
      return base::Fail(base::PathError("mkdir", dirs.at(static_cast<size_t>(r.index)), r.err));
    case kOpen:
      return base::Fail(base::PathError("open", file, r.err));
    case kWrite:
      return base::Fail(base::PathError("write", file, r.err));
    case kClose:
      return base::Fail(base::PathError("close", file, r.err));
    // kRemove is the one Step without a case of its own.
    default:
      return base::Fail(base::PathError("remove", file, r.err));
  }
}

}  // namespace host
