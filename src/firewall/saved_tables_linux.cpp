// A record is plain text: a first line naming the holders, then the saved
// dump and the locked table, each under a marker line of its own. Dumps are
// iptables-save output, whose own comment lines start with "# Generated" or
// "# Completed", and the locked table has no comments at all, so the markers
// cannot be mistaken for part of either.
#include "firewall/saved_tables_linux.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"

namespace firewall {
namespace {

constexpr std::string_view kHoldersLine = "# kivrovpn filter table, held by:";
constexpr std::string_view kSavedMarker = "# kivrovpn saved";
constexpr std::string_view kLockedMarker = "# kivrovpn locked";
// One vector per line, its arguments separated by single spaces: they are
// program names, options, interface names and addresses, none with a space.
constexpr std::string_view kPanelMarker = "# kivrovpn panel rules";

using base::PathError;

void AppendSection(std::string& out, std::string_view marker, const std::optional<std::string>& text) {
  if (!text) return;
  out += marker;
  out += '\n';
  out += *text;
  if (!text->empty() && text->back() != '\n') out += '\n';
}

// Splits off the first line of text.
std::vector<std::string> SplitSpaces(std::string_view rest) {
  std::vector<std::string> words;
  while (!rest.empty()) {
    size_t space = rest.find(' ');
    if (space != 0) words.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest = rest.substr(space + 1);
  }
  return words;
}

std::string_view NextLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

}  // namespace

const char* FamilyName(Family family) { return family == Family::kIPv4 ? "IPv4" : "IPv6"; }

std::string Serialize(const FamilyRecord& record) {
  std::string out(kHoldersLine);
  for (const auto& holder : record.holders) {
    out += ' ';
    out += holder;
  }
  out += '\n';
  AppendSection(out, kSavedMarker, record.saved);
  AppendSection(out, kLockedMarker, record.locked);
  if (!record.panelRules.empty()) {
    out += kPanelMarker;
    out += '\n';
    for (const auto& argv : record.panelRules) {
      out += fmt::format("{}\n", fmt::join(argv, " "));
    }
  }
  return out;
}

FamilyRecord ParseFamilyRecord(std::string_view text) {
  FamilyRecord record;
  std::optional<std::string>* section = nullptr;
  bool panelRules = false;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    if (line.starts_with(kHoldersLine)) {
      record.holders = SplitSpaces(line.substr(kHoldersLine.size()));
    } else if (line == kSavedMarker || line == kLockedMarker) {
      section = line == kSavedMarker ? &record.saved : &record.locked;
      section->emplace();
      panelRules = false;
    } else if (line == kPanelMarker) {
      section = nullptr;
      panelRules = true;
    } else if (panelRules) {
      if (auto argv = SplitSpaces(line); !argv.empty()) record.panelRules.push_back(std::move(argv));
    } else if (section != nullptr) {
      **section += line;
      **section += '\n';
    }
  }
  return record;
}

std::string NormalizeTable(std::string_view dump) {
  std::string out;
  while (!dump.empty()) {
    std::string_view line = NextLine(dump);
    if (line.empty() || line.starts_with('#')) continue;
    // ":INPUT DROP [12:3456]": the counters move with every packet.
    if (line.starts_with(':') && line.ends_with(']')) {
      if (size_t open = line.rfind(" ["); open != std::string_view::npos) line = line.substr(0, open);
    }
    out += line;
    out += '\n';
  }
  return out;
}

base::Result<std::string> NamespaceId() {
  auto id = base::NetworkNamespaceId();
  if (!id) return base::Fail(id.error());
  return "netns-" + *id;
}

std::string RecordPath(const std::string& dir, const std::string& namespaceId, Family family) {
  return fmt::format("{}/{}-{}", dir, namespaceId, family == Family::kIPv4 ? "ipv4" : "ipv6");
}

base::Result<std::string> RecordPath(const std::string& dir, Family family) {
  auto id = NamespaceId();
  if (!id) return base::Fail(id.error());
  return RecordPath(dir, *id, family);
}

std::expected<SaveFolderLock, SaveFolderLock::Failure> SaveFolderLock::Take(const std::string& dir) {
  auto unavailable = [](base::Error e) { return std::unexpected(Failure{std::move(e), false}); };
  auto unsafe = [&dir](std::string_view why) {
    return std::unexpected(Failure{base::Error(fmt::format("unsafe save folder {}: {}", dir, why)), true});
  };
  if (mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the check below wants exactly 0700.
    if (chmod(dir.c_str(), 0700) != 0) return unavailable(PathError("chmod", dir, errno));
  } else if (errno != EEXIST) {
    return unavailable(PathError("mkdir", dir, errno));
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return unsafe("not a directory");
    return unavailable(PathError("open", dir, errno));
  }
  SaveFolderLock lock(fd);
  // Checked on the open folder, so it cannot be swapped after the check.
  struct stat st {};
  if (fstat(fd, &st) != 0) return unavailable(PathError("stat", dir, errno));
  if (st.st_uid != geteuid()) return unsafe(fmt::format("owned by uid {}", st.st_uid));
  if ((st.st_mode & 07777) != 0700) return unsafe(fmt::format("mode {:04o}, not 0700", st.st_mode & 07777));
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return unavailable(PathError("flock", dir, errno));
  }
  return lock;
}

SaveFolderLock::~SaveFolderLock() {
  if (fd_ >= 0) close(fd_);
}

base::Result<std::optional<FamilyRecord>> ReadFamilyRecord(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FamilyRecord>();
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
  return std::optional<FamilyRecord>(ParseFamilyRecord(text));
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

base::Result<std::string> SetAside(const std::string& path, std::string_view why, std::string_view dump) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string stem = fmt::format("{}.{}-{:%Y%m%dT%H%M%S}", path, why, now);
  base::Status status;
  for (int n = 1; n < 100; ++n) {
    std::string target = n == 1 ? stem : fmt::format("{}-{}", stem, n);
    // Never over an earlier one: each may be the only copy of a host's table.
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      status = base::Fail(PathError("open", target, errno));
    } else {
      size_t done = 0;
      while (status && done < dump.size()) {
        ssize_t w = write(fd, dump.data() + done, dump.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) status = base::Fail(PathError("write", target, errno));
        if (w > 0) done += static_cast<size_t>(w);
      }
      close(fd);
    }
    if (status) {
      if (auto removed = RemoveFile(path); !removed) return base::Fail(removed.error());
      return target;
    }
    unlink(target.c_str());
    // No room for a copy (a full folder): the record itself moves, which needs
    // none; it holds the dump between its marker lines.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    return base::Fail(status.error());
  }
  return base::Fail(PathError("open", stem, EEXIST));
}

}  // namespace firewall
