/*
 * Carries both ends of a one-line request over a local socket by which a second start brings the
 * first one's windows forward. Listen opens the socket and wraps it in an InstanceServer, whose
 * Accept runs from the event loop and hooks up handlers for each peer. A matching request raises
 * the windows before the reply goes out. AskToShow is the calling end and blocks on the socket,
 * needing no event loop.
 */
#include "gui/single_instance.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QWidget>
#include <cstring>

#include "base/log.h"

namespace gui {
namespace {

// A peer that sends more than a request, or nothing for this long, is dropped.
constexpr qint64 kMaxRequest = 64;
constexpr int kPeerTimeoutMs = 2000;

}  // namespace

base::Result<std::unique_ptr<InstanceServer>> InstanceServer::Listen(const std::string& path) {
  const QString name = QString::fromStdString(path);
  // On Unix a leftover socket file makes listen fail, so it goes first; this would also unlink a
  // live server's socket.
  QLocalServer::removeServer(name);
  auto* server = new QLocalServer;
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(name)) {
    const std::string why = server->errorString().toStdString();
    delete server;
    return base::Fail(fmt::format("listen on {}: {}", path, why));
  }
  return std::unique_ptr<InstanceServer>(new InstanceServer(server));
}

InstanceServer::InstanceServer(QLocalServer* server) : server_(server) {
  server_->setParent(this);
  connect(server_, &QLocalServer::newConnection, this, &InstanceServer::Accept);
}

InstanceServer::~InstanceServer() { server_->close(); }

void InstanceServer::Accept() {
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    // The timer runs from acceptance and data does not restart it. With the peer as context, it is
    // dropped if the peer is deleted earlier.
    QTimer::singleShot(kPeerTimeoutMs, peer, [peer] { peer->abort(); });
    connect(peer, &QLocalSocket::readyRead, peer, [peer] {
      if (peer->bytesAvailable() > kMaxRequest) {
        peer->abort();
        return;
      }
      // A partial line stays buffered until the next readyRead.
      if (!peer->canReadLine()) return;
      if (peer->readLine(kMaxRequest) != QByteArray(kShowRequest)) {
        peer->abort();
        return;
      }
      base::Log("Another start of KivroVPN brought this window forward");
      RaiseWindows();
      peer->write(kShownReply);
      // Pending bytes are still written before the socket closes, so the reply is not cut off.
      peer->disconnectFromServer();
    });
  }
}

void RaiseWindows() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->parentWidget() != nullptr || !w->isVisible()) continue;
    if (w->isMinimized()) w->showNormal();
    w->raise();
    w->activateWindow();
  }
}

bool AskToShow(const std::string& path, std::chrono::milliseconds limit) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path));
  const int ms = static_cast<int>(limit.count());
  if (!socket.waitForConnected(ms)) return false;
  socket.write(kShowRequest, static_cast<qint64>(std::strlen(kShowRequest)));
  if (!socket.waitForBytesWritten(ms)) return false;
  // The reply may arrive in pieces, so keep waiting until a newline is buffered.
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(ms)) return false;
    if (socket.bytesAvailable() > kMaxRequest) return false;
  }
  return socket.readLine(kMaxRequest) == QByteArray(kShownReply);
}

}  // namespace gui
