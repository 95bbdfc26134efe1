// One desktop program per network namespace. The first start holds the
// instance lock (host/instance_lock_linux.h) and listens on a local socket
// beside it; a second start finds the lock held, asks the first over that
// socket to bring its window forward, and ends. The socket sits in the lock's
// folder (mode 0700), so only the same user reaches it.
#pragma once

#include <QObject>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

class QLocalServer;

namespace gui {

// What a second start sends and what the first answers once its window is up.
inline constexpr char kShowRequest[] = "show\n";
inline constexpr char kShownReply[] = "shown\n";

class InstanceServer : public QObject {
  Q_OBJECT
 public:
  // Listens at path. Only the lock's holder calls this, so a socket file
  // found there was left by a holder that died, and is replaced.
  [[nodiscard]] static base::Result<std::unique_ptr<InstanceServer>> Listen(const std::string& path);
  ~InstanceServer() override;

 private:
  explicit InstanceServer(QLocalServer* server);
  void Accept();
  QLocalServer* server_;  // child of this object
};

// Raises and activates every top-level window that is shown (restoring a
// minimized one).
void RaiseWindows();

// Asks the program listening at path to show its window. True once it
// answered that it did, false when nobody answered within `limit`.
bool AskToShow(const std::string& path, std::chrono::milliseconds limit);

}  // namespace gui
