// A record is text: comment lines that iptables-restore skips, each section
// under a marker line that gives its length in bytes, so that no text inside
// a dump (a rule comment can hold a line break and any words after it) can
// pass for a marker. The host's table comes before the locked one: cut there,
// the file is input for iptables-restore as it stands.
#include "firewall/saved_tables_linux.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.h"

namespace firewall {
namespace {

constexpr std::string_view kHoldersLine = "# kivrovpn filter table, held by:";
constexpr std::string_view kPanelLine = "# kivrovpn panel:";
constexpr std::string_view kInterfaceLine = "# kivrovpn interface:";
constexpr std::string_view kSavedMarker = "# kivrovpn saved ";
constexpr std::string_view kLockedMarker = "# kivrovpn locked ";

using base::PathError;

void AppendSection(std::string& out, std::string_view marker, const std::optional<std::string>& text) {
  if (!text) return;
  std::string body = *text;
  if (!body.empty() && body.back() != '\n') body += '\n';
  out += fmt::format("{}{}\n", marker, body.size());
  out += body;
}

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

// Splits off the first line of text.
std::string_view NextLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

// The parsed record and where its locked section's marker starts (the
// text's size when it has none); none when the text is not a whole record.
struct Parsed {
  FamilyRecord record;
  size_t lockedAt = 0;
};

std::optional<Parsed> Parse(std::string_view text) {
  Parsed parsed;
  const size_t total = text.size();
  std::string_view rest = text;
  bool sawHolders = false;
  while (!rest.empty()) {
    const size_t at = total - rest.size();
    std::string_view line = NextLine(rest);
    std::optional<std::string>* section = nullptr;
    std::string_view count;
    if (line.starts_with(kHoldersLine) && !sawHolders) {
      parsed.record.holders = SplitSpaces(line.substr(kHoldersLine.size()));
      sawHolders = true;
      continue;
    }
    if (line.starts_with(kInterfaceLine) && parsed.record.interface.empty()) {
      auto words = SplitSpaces(line.substr(kInterfaceLine.size()));
      if (words.size() != 1) return std::nullopt;
      parsed.record.interface = words[0];
      continue;
    }
    if (line.starts_with(kPanelLine) && !parsed.record.panel) {
      auto words = SplitSpaces(line.substr(kPanelLine.size()));
      if (words.size() != 2 && words.size() != 3) return std::nullopt;
      parsed.record.panel =
          PanelLock{.tunnelInterface = words[0], .serverIP = words[1], .run = words.size() == 3 ? words[2] : ""};
      continue;
    }
    if (line.starts_with(kSavedMarker) && !parsed.record.saved) {
      section = &parsed.record.saved;
      count = line.substr(kSavedMarker.size());
    } else if (line.starts_with(kLockedMarker) && !parsed.record.locked) {
      section = &parsed.record.locked;
      count = line.substr(kLockedMarker.size());
      parsed.lockedAt = at;
    } else {
      return std::nullopt;
    }
    size_t n = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (ec != std::errc() || end != count.data() + count.size() || n > rest.size()) return std::nullopt;
    *section = std::string(rest.substr(0, n));
    rest = rest.substr(n);
  }
  if (!sawHolders) return std::nullopt;
  if (!parsed.record.locked) parsed.lockedAt = total;
  return parsed;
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
  if (!record.interface.empty()) out += fmt::format("{} {}\n", kInterfaceLine, record.interface);
  if (record.panel) {
    out += fmt::format("{} {} {}", kPanelLine, record.panel->tunnelInterface, record.panel->serverIP);
    if (!record.panel->run.empty()) out += fmt::format(" {}", record.panel->run);
    out += '\n';
  }
  AppendSection(out, kSavedMarker, record.saved);
  AppendSection(out, kLockedMarker, record.locked);
  return out;
}

std::optional<FamilyRecord> ParseFamilyRecord(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->record);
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

namespace {

// Field 22 of /proc/<pid>/stat, after the command name (which may hold
// blanks and parentheses, so the last ')' ends it). None for a process that
// has ended and waits to be reaped (state Z or X): a killed service's entry
// may linger until its parent collects it.
std::optional<std::string> StartTime(std::string_view pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = SplitSpaces(std::string_view(text).substr(close + 1));
  // Fields 3 onwards follow the name: field 22 is the 20th of them.
  if (fields.size() < 20) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return fields[19];
}

}  // namespace

std::string RunId() {
  const std::string pid = std::to_string(getpid());
  auto start = StartTime(pid);
  return start ? fmt::format("{}:{}", pid, *start) : std::string();
}

bool RunLives(std::string_view run) {
  size_t colon = run.find(':');
  if (run.empty() || colon == std::string_view::npos) return false;
  std::string_view pid = run.substr(0, colon);
  if (pid.empty() || !std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto start = StartTime(pid);
  return start && *start == run.substr(colon + 1);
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

std::expected<SaveFolderLock, SaveFolderLock::Failure> SaveFolderLock::Take(const std::string& dir,
                                                                            const std::string& namespaceId,
                                                                            std::chrono::milliseconds wait) {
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
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return unsafe("not a directory");
    return unavailable(PathError("open", dir, errno));
  }
  SaveFolderLock folder(dirFd);
  // Checked on the open folder, so it cannot be swapped after the check.
  struct stat st {};
  if (fstat(dirFd, &st) != 0) return unavailable(PathError("stat", dir, errno));
  if (st.st_uid != geteuid()) return unsafe(fmt::format("owned by uid {}", st.st_uid));
  if ((st.st_mode & 07777) != 0700) return unsafe(fmt::format("mode {:04o}, not 0700", st.st_mode & 07777));

  // One lock per namespace: a call that hangs in one never holds up another.
  const std::string name = namespaceId + "-lock";
  const std::string path = dir + "/" + name;
  int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return unavailable(PathError("open", path, errno));
  SaveFolderLock lock(fd);
  if (fstat(fd, &st) != 0) return unavailable(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return unsafe(fmt::format("{} is not a regular file", name));
  // Bounded: a holder that is stopped or hung must not keep a switch from
  // opening; without the lock the caller goes on without the records.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return unavailable(PathError("flock", path, errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return unavailable(
          base::Error(fmt::format("flock {}: still held by another call after {} ms", path, wait.count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lock;
}

SaveFolderLock::~SaveFolderLock() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// The whole file, or none when there is no file.
base::Result<std::optional<std::string>> ReadText(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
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
  return std::optional<std::string>(std::move(text));
}

}  // namespace

base::Result<std::optional<FamilyRecord>> ReadFamilyRecord(const std::string& path) {
  auto text = ReadText(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<FamilyRecord>();
  auto record = ParseFamilyRecord(**text);
  if (!record) return base::Fail(fmt::format("read {}: not a record of ours", path));
  return record;
}

base::Status WritePrivateFile(const std::string& path, std::string_view content) {
  const std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(PathError("open", temp, errno));
  base::Status status;
  // A file left by someone else keeps its mode through O_TRUNC.
  if (fchmod(fd, 0600) != 0) status = base::Fail(PathError("chmod", temp, errno));
  if (status) status = base::WriteAll(fd, content, temp);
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

const char* AsideName(AsideReason reason) {
  switch (reason) {
    case AsideReason::kReplaced:
      return "replaced";
    case AsideReason::kChanges:
      return "changes";
    case AsideReason::kChanged:
      return "changed";
    case AsideReason::kUnchecked:
      return "unchecked";
    case AsideReason::kFailedRestore:
      return "failed-restore";
  }
  return "set-aside";
}

base::Result<std::string> SetAside(const std::string& path, AsideReason reason, std::string_view dump,
                                   RecordAfterAside record) {
  const bool removeRecord = record == RecordAfterAside::kRemove;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string stem = fmt::format("{}.{}-{:%Y%m%dT%H%M%S}", path, AsideName(reason), now);
  base::Status status;
  for (int n = 1; n < 100; ++n) {
    std::string target = n == 1 ? stem : fmt::format("{}-{}", stem, n);
    // Never over an earlier one: each may be the only copy of a host's table.
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      status = base::Fail(PathError("open", target, errno));
    } else {
      status = base::WriteAll(fd, dump, target);
      close(fd);
    }
    if (status) {
      if (!removeRecord) return target;
      if (auto removed = RemoveFile(path); !removed) return base::Fail(removed.error());
      return target;
    }
    unlink(target.c_str());
    if (!removeRecord) return base::Fail(status.error());
    // No room for a copy (a full folder): the record itself moves, which needs
    // none; it holds the dump in its saved section.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      return base::Fail(status.error());
    }
    // Cut before the locked table (shrinking needs no room either), so that
    // the file restores the host's table and not our lock after it.
    if (auto text = ReadText(target); text && *text) {
      if (auto parsed = Parse(**text)) (void)truncate(target.c_str(), static_cast<off_t>(parsed->lockedAt));
    }
    return target;
  }
  return base::Fail(PathError("open", stem, EEXIST));
}

}  // namespace firewall
