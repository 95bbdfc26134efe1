// One KivroVPN program per network namespace. The desktop program and
// kivrovpn-tunnel both set up the same interface and the same filter tables;
// two of them in one namespace undo each other's work. Each takes an
// exclusive flock on a file named by its namespace before it touches either,
// and writes its PID and name into it so that a refused second start can say
// who holds it. The kernel drops a flock when its holder dies, so a file left
// by a dead process never blocks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace host {

// Where the locks live: /run/kivrovpn for root; another user (a development
// run) gets $XDG_RUNTIME_DIR/kivrovpn. "" with no folder to use.
std::string DefaultLockFolder();

// Makes folder (mode 0700) when missing, then insists that it is a real
// directory, owned by the effective user, with mode 0700; the error names the
// folder and what is wrong with it.
[[nodiscard]] base::Status CheckPrivateFolder(const std::string& folder);

// <folder>/instance-netns-<namespaceId>.lock, and the socket beside it where
// the holder listens for a second start's request (".sock" for ".lock").
std::string LockPath(const std::string& folder, const std::string& namespaceId);
std::string SocketPath(const std::string& lockPath);

// A process holding a lock, as its file names it.
struct LockHolder {
  pid_t pid = 0;
  std::string program;
};

class InstanceLock {
 public:
  // Takes <folder>/instance-netns-<base::NetworkNamespaceId()>.lock for `program`
  // without waiting. A lock that another live process holds is an error
  // that names it ("... held by kivrovpn-tunnel (PID 812) ..."), for which
  // IsHeldElsewhere() is true.
  [[nodiscard]] static base::Result<InstanceLock> Take(const std::string& folder, const std::string& program);
  // The same with a namespace id of the caller's choosing (tests).
  [[nodiscard]] static base::Result<InstanceLock> Take(const std::string& folder, const std::string& namespaceId,
                                                       const std::string& program);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Removes the file and lets go.
  ~InstanceLock();

  const std::string& path() const { return path_; }
  std::string socketPath() const { return SocketPath(path_); }

 private:
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void Release();
  int fd_ = -1;
  std::string path_;
};

// True for Take's error when a live process holds the lock.
bool IsHeldElsewhere(const base::Error& error);

// The holder a lock file names, none when it names nobody readable.
std::optional<LockHolder> ReadLockHolder(const std::string& path);

}  // namespace host
