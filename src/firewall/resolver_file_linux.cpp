#include "firewall/resolver_file_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "firewall/saved_tables_linux.h"

namespace firewall {
namespace {

using base::PathError;

// A resolver file is a few lines; anything larger is not one we rewrite.
constexpr size_t kMaxResolverBytes = 64 * 1024;

// The whole file, following links (the resolver file may be one); none
// when there is no file.
base::Result<std::string> ReadSmall(const std::string& path, bool followLinks) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return base::Fail(PathError("open", path, errno));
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
    if (text.size() > kMaxResolverBytes) {
      close(fd);
      return base::Fail(fmt::format("read {}: larger than {} bytes", path, kMaxResolverBytes));
    }
  }
  close(fd);
  return text;
}

// In place: truncated and written, never created (a missing file is no
// resolver file of this host's).
base::Status WriteInPlace(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  base::Status status = base::WriteAll(fd, content, path);
  if (close(fd) != 0 && status) status = base::Fail(PathError("close", path, errno));
  return status;
}

base::Result<std::string> RecordOf(const ResolverFile& file, const std::string& namespaceId) {
  return file.recordFolder + "/" + namespaceId + "-resolv.conf";
}

// The record's path under the folder's lock, or why the folder cannot be used.
struct Held {
  SaveFolderLock lock;
  std::string record;
};
base::Result<Held> Hold(const ResolverFile& file) {
  auto id = NamespaceId();
  if (!id) return base::Fail(id.error());
  auto lock = SaveFolderLock::Take(file.recordFolder, *id);
  if (!lock) return base::Fail(lock.error().error);
  auto record = RecordOf(file, *id);
  return Held{std::move(*lock), *record};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Under the lock: the kept bytes back into the file, then the record gone.
base::Status GiveBack(const ResolverFile& file, const std::string& record) {
  if (!Exists(record)) return {};
  auto kept = ReadSmall(record, false);
  if (!kept) return base::Fail(kept.error());
  if (auto written = WriteInPlace(file.path, *kept); !written) return written;
  return RemoveFile(record);
}

}  // namespace

std::string TunnelResolverText(const std::string& dns) {
  return fmt::format(
      "# Written by KivroVPN while its tunnel is up: every name is asked through it.\n"
      "# The file as it was comes back when the tunnel goes down.\n"
      "nameserver {}\n",
      dns);
}

base::Status PointResolverAt(const ResolverFile& file, const std::string& dns) {
  auto wrap = [&](const base::Error& cause) {
    return base::Fail(base::Wrap(fmt::format("failed to set DNS in {}", file.path), cause));
  };
  auto held = Hold(file);
  if (!held) return wrap(held.error());
  // A killed run's change first: what is kept now must be the host's own.
  if (auto back = GiveBack(file, held->record); !back) return wrap(back.error());
  auto original = ReadSmall(file.path, true);
  if (!original) return wrap(original.error());
  if (auto kept = WritePrivateFile(held->record, *original); !kept) return wrap(kept.error());
  if (auto written = WriteInPlace(file.path, TunnelResolverText(dns)); !written) {
    // Put back whatever part went in; the record goes with it.
    (void)GiveBack(file, held->record);
    return wrap(written.error());
  }
  return {};
}

base::Status RestoreResolver(const ResolverFile& file) {
  auto held = Hold(file);
  if (!held) return base::Fail(base::Wrap(fmt::format("failed to restore {}", file.path), held.error()));
  if (auto back = GiveBack(file, held->record); !back) {
    return base::Fail(base::Wrap(fmt::format("failed to restore {}", file.path), back.error()));
  }
  return {};
}

bool ResolverRecordKept(const ResolverFile& file) {
  auto id = NamespaceId();
  if (!id) return false;
  auto record = RecordOf(file, *id);
  return record && Exists(*record);
}

}  // namespace firewall
