#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace base {

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::FromErrno(fmt::format("{} {}", op, path), errnum);
}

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
  std::string::size_type slash = path.rfind('/', end - 1);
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

Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Status status;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = Fail(PathError("write", path, errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && status) status = Fail(PathError("close", path, errno));
  return status;
}

}  // namespace base
