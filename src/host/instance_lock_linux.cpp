/*
 * Lets one program at a time run per network namespace by holding an flock on a file named after
 * that namespace. Take checks the folder, locks the file, confirms that the path still leads to it
 * and writes a PID and program name into it. A program that finds the lock taken reads that line
 * through HeldBy to name the holder. Release unlinks the file before closing it, and Take's check
 * of the path is the other half of that arrangement, so change the two together.
 */
#include "host/instance_lock_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/files.h"

namespace host {
namespace {

// Closes on every early return.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Hands the descriptor to a new owner and leaves -1 behind, so the destructor closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

constexpr int kTakeAttempts = 5;
// A holder that has just taken the lock may not have written its name yet.
constexpr int kHolderReads = 40;
// With 40 reads this makes about 200 ms at the longest before the error goes out without a name.
constexpr auto kHolderReadPause = std::chrono::milliseconds(5);

// Signal 0 only tests whether the process exists, and EPERM means that it does but belongs to
// someone else. Zero and negative numbers would address process groups, so they are ruled out
// first.
bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Accepts exactly a PID, one space and a name: "1234 tarsel" passes, while "12x4 tarsel" fails
// because the number ends before the space. An empty or half-written file gives no holder, which
// HeldBy takes as a reason to read again.
std::optional<LockHolder> Parse(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos || space + 1 == text.size()) return std::nullopt;
  long long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, pid);
  if (ec != std::errc() || end != text.data() + space || pid <= 0 || pid > INT32_MAX) return std::nullopt;
  const std::string_view program = text.substr(space + 1);
  for (char c : program) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;  // a name we wrote: printable, one word
  }
  return LockHolder{.pid = static_cast<pid_t>(pid), .program = std::string(program)};
}

base::Error HeldBy(const std::string& path) {
  std::optional<LockHolder> holder;
  for (int i = 0; i < kHolderReads; ++i) {
    holder = ReadLockHolder(path);
    // The file may still carry the line of an earlier holder that ended without removing it. A
    // dead PID is therefore treated like a missing one, and the wait goes on for the new holder's
    // line.
    if (holder && Alive(holder->pid)) break;
    holder.reset();
    std::this_thread::sleep_for(kHolderReadPause);
  }
  const std::string who =
      holder ? fmt::format("{} (PID {})", holder->program, holder->pid) : std::string("another KivroVPN program");
  // The EWOULDBLOCK inside is what IsHeldElsewhere looks for to tell this case from other
  // failures.
  return base::Error(fmt::format("{} already runs in this network namespace (it holds {})", who, path),
                     base::Error::FromErrno("flock", EWOULDBLOCK));
}

}  // namespace

std::string DefaultLockFolder() {
  if (geteuid() == 0) return "/run/kivrovpn";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative path would depend on the working folder, so it counts as unset. The empty result
  // means that there is no default folder.
  if (runtime == nullptr || *runtime != '/') return "";
  return base::JoinPath(runtime, "kivrovpn");
}

base::Status CheckPrivateFolder(const std::string& folder) {
  // An existing folder is fine at this point, as it has to pass the same checks as a new one.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", folder, errno));
  struct stat st {};
  // lstat() does not follow a link, so a link at this path fails the directory test even when it
  // leads to a directory.
  if (lstat(folder.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", folder, errno));
  // Anyone who can write here can plant or remove the lock of a program
  // that runs as root.
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("{} is not a directory", folder));
  if (st.st_uid != geteuid()) {
    return base::Fail(fmt::format("{} is owned by uid {}, not by uid {}", folder, st.st_uid, geteuid()));
  }
  // The mask includes the set-id and sticky bits, so the mode has to be 0700 exactly; a folder
  // with 0755 is refused.
  if ((st.st_mode & 07777) != 0700) {
    return base::Fail(fmt::format("{} has mode {:04o}, not 0700", folder, st.st_mode & 07777));
  }
  return {};
}

base::Result<InstanceLock> InstanceLock::Take(const std::string& folder, const std::string& program) {
  base::Result<std::string> id = base::NetworkNamespaceId();
  if (!id) return base::Fail(base::Wrap("network namespace", id.error()));
  return Take(folder, *id, program);
}

base::Result<InstanceLock> InstanceLock::Take(const std::string& folder, const std::string& namespaceId,
                                              const std::string& program) {
  if (base::Status safe = CheckPrivateFolder(folder); !safe) return base::Fail(safe.error());
  const std::string path = LockPath(folder, namespaceId);
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the open.
    Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return base::Fail(base::PathError("open", path, errno));
    struct stat held {};
    // Looks at the file that was opened, not at whatever the path names by now.
    if (fstat(fd.get(), &held) != 0) return base::Fail(base::PathError("fstat", path, errno));
    if (!S_ISREG(held.st_mode)) return base::Fail(fmt::format("{} is not a regular file", path));
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // An interrupted call uses up one attempt; the descriptor closes and the next round opens
      // the path afresh.
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return base::Fail(HeldBy(path));
      return base::Fail(base::PathError("flock", path, errno));
    }
    // A holder removes the file as it lets go: a lock on a file that is no
    // longer at the path guards nothing, so open it again.
    struct stat now {};
    // For example, a second program opens the file, the first unlinks it and lets go, and the
    // second then locks a file without a name. A third could create and lock a new file at the
    // path, and both would believe they hold the lock. Comparing inode and device sends the second
    // one round again.
    if (stat(path.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev) continue;
    const std::string text = fmt::format("{} {}\n", getpid(), program);
    // Emptied first, or a shorter line would leave the tail of an older one behind. A reader that
    // comes between the two steps sees an empty file and finds no holder.
    if (ftruncate(fd.get(), 0) != 0) return base::Fail(base::PathError("truncate", path, errno));
    if (pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      return base::Fail(base::PathError("write", path, errno));
    }
    // The lock lasts as long as the descriptor stays open, so it passes to the returned object
    // instead of closing here.
    return InstanceLock(fd.release(), path);
  }
  return base::Fail(fmt::format("{} kept being replaced while taking it", path));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Lets go of the lock this object already holds before taking over the other; the self-check
    // above keeps it from dropping its own.
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  if (fd_ < 0) return;
  // Removed while still held, so the next taker never locks a file that is
  // about to vanish (it checks the path after its flock).
  unlink(path_.c_str());
  close(fd_);
  // Marks the lock as gone, so a later call or the destructor does not unlink a file that another
  // program may have created since.
  fd_ = -1;
}

std::string LockPath(const std::string& folder, const std::string& namespaceId) {
  return base::JoinPath(folder, fmt::format("instance-netns-{}.lock", namespaceId));
}

std::string SocketPath(const std::string& lockPath) {
  std::string_view stem = lockPath;
  // Lock and socket share a stem: instance-netns-42.lock gives instance-netns-42.sock. A path
  // without that ending just gains ".sock".
  if (stem.ends_with(".lock")) stem.remove_suffix(5);
  return std::string(stem) + ".sock";
}

bool IsHeldElsewhere(const base::Error& error) { return error.errnum() == EWOULDBLOCK; }

std::optional<LockHolder> ReadLockHolder(const std::string& path) {
  // Reads without taking the lock, which works while someone holds it because flock() is advisory.
  // The PID found may be that of a dead process, so callers have to check it.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  char buf[256];
  ssize_t n = pread(fd.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  return Parse(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace host
