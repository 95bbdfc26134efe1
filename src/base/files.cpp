/*
 * Cleans paths, makes folders, writes files and identifies the network namespace. The free
 * functions MakeDirs and WriteFile take plain paths and follow symbolic links. Folder instead
 * walks a path element by element through directory descriptors and then works relative to the
 * last one, so renaming the path later does not redirect its WriteFile and Remove. Its path_
 * serves the error texts here.
 */
#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71  // Linux 5.14; older C libraries lack the name
#endif

namespace base {

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::FromErrno(fmt::format("{} {}", op, path), errnum);
}

// Works on the text alone and never looks at the disk, so "link/.." vanishes even if link points
// elsewhere. "a/./b//../c" becomes "a/c", "../x/.." becomes ".." and "/../a" becomes "/a".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by the next one: "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;  // "/.." is "/"
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

// The error names the element that could not be made.
Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Finds the parent past doubled and trailing slashes: for "/a//b/" end is 5, slash is 3 and
  // parentEnd drops to 2, which gives "/a".
  std::string::size_type slash = path.rfind('/', end - 1);
  // The recursion ends where the parent would be the root or the current directory.
  if (slash != std::string::npos && slash > 0) {
    std::string::size_type parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (auto made = MakeDirs(path.substr(0, parentEnd), mode); !made) return made;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; a directory is all we need.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

// The mode counts only when the file is created, and the umask still applies. An existing file is
// emptied at open, so a failed write leaves it short.
Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Status status = WriteAll(fd, content, path);
  // A close error is reported only if the writes worked, so the first failure is the one returned.
  if (close(fd) != 0 && status) status = Fail(PathError("close", path, errno));
  return status;
}

Status WriteAll(int fd, std::string_view content, std::string_view path) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    // write may take fewer bytes than asked; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  return {};
}

namespace {

// Who may have placed a link: root or us, in a folder only its owner writes.
bool TrustedLink(int dirFd, const struct stat& link) {
  // A folder with mode 1777 fails the test despite its sticky bit, since group and others may
  // write; a root-owned 0755 folder passes if the link's owner does too.
  struct stat dir {};
  if (fstat(dirFd, &dir) != 0) return false;
  const uid_t me = geteuid();
  auto ours = [me](uid_t uid) { return uid == 0 || uid == me; };
  return ours(dir.st_uid) && ours(link.st_uid) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

Result<Folder> Folder::Make(const std::string& path, mode_t mode) { return Walk(path, &mode); }

Result<Folder> Folder::Open(const std::string& path) { return Walk(path, nullptr); }

// A null make means open only; otherwise it points to the mode for missing elements.
Result<Folder> Folder::Walk(const std::string& path, const mode_t* make) {
  const std::string clean = CleanPath(path);
  const bool rooted = clean.front() == '/';
  const char* op = make != nullptr ? "mkdir" : "open";
  int fd = open(rooted ? "/" : ".", kDirFlags);
  if (fd < 0) return Fail(PathError("open", rooted ? "/" : ".", errno));
  Folder folder(fd, clean);  // closes fd on every early return
  // Keeps the path so far for error texts: "/a/b" gives "/a", then "/a/b"; "a/b" gives "a", then
  // "a/b".
  std::string prefix = rooted ? "" : ".";
  size_t i = rooted ? 1 : 0;
  while (i < clean.size() && clean != ".") {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    const std::string name = clean.substr(i, j - i);
    i = j + 1;
    prefix = prefix == "." ? name : prefix + "/" + name;
    int next = openat(folder.fd_, name.c_str(), kDirFlags | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && make != nullptr) {
      // EEXIST means someone else made it first; the openat below decides whether it will do.
      if (mkdirat(folder.fd_, name.c_str(), *make) != 0 && errno != EEXIST) {
        return Fail(PathError("mkdir", prefix, errno));
      }
      next = openat(folder.fd_, name.c_str(), kDirFlags | O_NOFOLLOW);
    }
    if (next < 0) {
      int err = errno;
      struct stat st {};
      // With O_DIRECTORY and O_NOFOLLOW a link and a plain file can fail alike, so fstatat tells
      // them apart.
      if ((err == ELOOP || err == ENOTDIR) && fstatat(folder.fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode)) return Fail(PathError(op, prefix, ENOTDIR));
        if (!TrustedLink(folder.fd_, st)) return Fail(PathError(op, prefix, ELOOP));
        // Without O_NOFOLLOW the kernel follows the link, including further links in its target.
        next = openat(folder.fd_, name.c_str(), kDirFlags);
        err = errno;
      }
      if (next < 0) return Fail(PathError(op, prefix, err));
    }
    // The parent is released only once the child is open, so folder owns exactly one descriptor
    // throughout.
    close(folder.fd_);
    folder.fd_ = next;
  }
  return folder;
}

// The source is left with -1, so its destructor closes nothing.
Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) close(fd_);
}

Status Folder::WriteFile(std::string_view name, std::string_view content, mode_t mode) const {
  const std::string file = JoinPath(path_, name);
  // No O_TRUNC until the file is known to be ours alone; O_NONBLOCK so that a
  // FIFO without a reader fails instead of hanging.
  int fd = openat(fd_, std::string(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return Fail(PathError("open", file, errno));
  Status status;
  struct stat st {};
  // Checks the opened file itself, not the name, so replacing the name meanwhile cannot change the
  // answer.
  if (fstat(fd, &st) != 0) {
    status = Fail(PathError("fstat", file, errno));
  } else if (!S_ISREG(st.st_mode)) {
    status = Fail(file + " is not a regular file");
  } else if (st.st_nlink > 1) {
    status = Fail(fmt::format("{} has {} names (hard links)", file, st.st_nlink));
  } else if (ftruncate(fd, 0) != 0) {
    status = Fail(PathError("truncate", file, errno));
  }
  if (status) status = WriteAll(fd, content, file);
  if (close(fd) != 0 && status) status = Fail(PathError("close", file, errno));
  return status;
}

// Removes a link itself, not its target; a directory makes it fail.
Status Folder::Remove(std::string_view name) const {
  if (unlinkat(fd_, std::string(name).c_str(), 0) != 0) return Fail(PathError("remove", JoinPath(path_, name), errno));
  return {};
}

Result<std::string> NetworkNamespaceId() {
  // A socket belongs to the namespace of the thread that made it.
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Fail(Error::FromErrno("socket", errno));
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  int rc = getsockopt(sock, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len);
  int err = errno;
  close(sock);
  if (rc == 0 && len == sizeof cookie) return fmt::format("{}", cookie);
  // ENOPROTOOPT means the kernel does not know the option, and only then is the inode number used.
  if (rc != 0 && err != ENOPROTOOPT) return Fail(Error::FromErrno("getsockopt SO_NETNS_COOKIE", err));
  struct stat st {};
  if (stat("/proc/thread-self/ns/net", &st) != 0) return Fail(PathError("stat", "/proc/thread-self/ns/net", errno));
  // The prefix keeps an inode number from ever equalling a cookie, which is printed as bare
  // digits.
  return fmt::format("ino-{}", static_cast<unsigned long long>(st.st_ino));
}

}  // namespace base
