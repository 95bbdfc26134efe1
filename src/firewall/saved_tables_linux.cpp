// The save file is plain text: a first line naming the switches that are on,
// then each table's dump under a marker line of its own. The dumps are
// iptables-save output, whose own comment lines start with "# Generated" or
// "# Completed", so the markers cannot be mistaken for part of a dump.
#include "firewall/saved_tables_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace firewall {
namespace {

constexpr std::string_view kHoldersLine = "# kivrovpn saved filter tables, held by:";
constexpr std::string_view kIPv4Marker = "# kivrovpn iptables-save -t filter";
constexpr std::string_view kIPv6Marker = "# kivrovpn ip6tables-save -t filter";

base::Error PathError(std::string_view op, std::string_view path, int errnum) {
  return base::Error::FromErrno(fmt::format("{} {}", op, path), errnum);
}

void AppendSection(std::string& out, std::string_view marker, const std::optional<std::string>& dump) {
  if (!dump) return;
  out += marker;
  out += '\n';
  out += *dump;
  if (!dump->empty() && dump->back() != '\n') out += '\n';
}

}  // namespace

std::string Serialize(const SavedTables& tables) {
  std::string out(kHoldersLine);
  for (const auto& holder : tables.holders) {
    out += ' ';
    out += holder;
  }
  out += '\n';
  AppendSection(out, kIPv4Marker, tables.ipv4);
  AppendSection(out, kIPv6Marker, tables.ipv6);
  return out;
}

SavedTables ParseSavedTables(std::string_view text) {
  SavedTables tables;
  std::optional<std::string>* section = nullptr;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with(kHoldersLine)) {
      std::string_view rest = line.substr(kHoldersLine.size());
      while (!rest.empty()) {
        size_t space = rest.find(' ');
        if (space != 0) tables.holders.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest = rest.substr(space + 1);
      }
    } else if (line == kIPv4Marker) {
      section = &tables.ipv4;
      section->emplace();
    } else if (line == kIPv6Marker) {
      section = &tables.ipv6;
      section->emplace();
    } else if (section != nullptr) {
      **section += line;
      **section += '\n';
    }
  }
  return tables;
}

base::Result<std::string> SaveFilePath(const std::string& dir) {
  // thread-self: a thread moved into another namespace (setns) acts there.
  struct stat st {};
  if (stat("/proc/thread-self/ns/net", &st) != 0) {
    return base::Fail(PathError("stat", "/proc/thread-self/ns/net", errno));
  }
  return fmt::format("{}/{}", dir, static_cast<unsigned long long>(st.st_ino));
}

base::Result<SaveFolderLock> SaveFolderLock::Take(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(PathError("mkdir", dir, errno));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(PathError("open", dir, errno));
  SaveFolderLock lock(fd);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(PathError("flock", dir, errno));
  }
  return lock;
}

SaveFolderLock::~SaveFolderLock() {
  if (fd_ >= 0) close(fd_);
}

base::Result<std::optional<SavedTables>> ReadSavedTables(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<SavedTables>();
    return base::Fail(PathError("open", path, errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return base::Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<SavedTables>(ParseSavedTables(text));
}

base::Status WritePrivateFile(const std::string& path, std::string_view content) {
  const std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(PathError("open", temp, errno));
  base::Status status;
  // A file left by someone else keeps its mode through O_TRUNC.
  if (fchmod(fd, 0600) != 0) status = base::Fail(PathError("chmod", temp, errno));
  size_t done = 0;
  while (status && done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = base::Fail(PathError("write", temp, errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (status && fsync(fd) != 0) status = base::Fail(PathError("fsync", temp, errno));
  if (close(fd) != 0 && status) status = base::Fail(PathError("close", temp, errno));
  if (status && rename(temp.c_str(), path.c_str()) != 0) status = base::Fail(PathError("rename", temp, errno));
  if (!status) unlink(temp.c_str());
  return status;
}

base::Status RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(PathError("remove", path, errno));
  return {};
}

}  // namespace firewall
