// What the desktop module's tests share: a wait that keeps the Qt event loop
// running, the window log's lines, key records, and hooks that keep a window
// off the host. The QApplication itself comes from qt_environment.cpp.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/account.h"
#include "control/tunnel.h"
#include "firewall/killswitch_linux.h"
#include "gui/main_window.h"
#include "service/tunnel_service.h"
#include "support/recording_runner.h"

namespace testsupport {

// Bound of every wait for a result of a background task.
constexpr std::chrono::milliseconds kQtWait{15'000};

// Runs the event loop until `condition` holds (true) or `limit` passes (false).
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kQtWait);

// Runs the event loop until everything posted to the GUI thread before this
// call has been handled.
bool RunPostedEvents();

// The messages of a window log's "[hh:mm:ss] message" lines, each line
// checked for its form (a failed check is a test failure).
std::vector<QString> LogMessages(const QPlainTextEdit* log);

// A key record for a server at address:port, with client address 10.9.0.2.
account::VPNKeysResponse KeyRecord(std::string address, int64_t port);

// Key records a window must treat as none, by name: absent, or sent back
// empty (no address, a port outside 1..65535).
std::vector<std::pair<std::string, std::optional<account::VPNKeysResponse>>> UnusableKeyRecords();

// Dialogs a window would show, kept instead.
struct DialogRecorder {
  std::vector<std::pair<QWidget*, QString>> shown;
  std::function<void(QWidget*, const QString&)> Hook() {
    return [this](QWidget* parent, const QString& message) { shown.emplace_back(parent, message); };
  }
};

// The kill switch's host tools with no commands run and a save folder that
// cannot be made: nothing of the host is touched.
firewall::Host InertHost();

// The tunnel of a window's own, as the one-process program makes it, on the
// given host tools and, when given, the test's clients.
std::function<control::Tunnel()> OwnTunnel(firewall::Host panelHost, service::NewClientFunc newClient = {});

// Hooks that keep a main window off the host: every command and autostart
// change succeeds without running, dialogs go nowhere.
gui::MainWindowHooks InertHooks();

// Hooks that record what the window asks of the host: the kill switch's
// commands through `runner` (no IPv6), launch-on-login changes, dialogs.
struct HostRecorder {
  RecordingRunner runner;
  std::vector<bool> autoStarts;
  base::Status autoStartStatus;
  DialogRecorder dialogs;
  std::unique_ptr<QTemporaryDir> saves = std::make_unique<QTemporaryDir>();  // the kill switch's save folder
  gui::MainWindowHooks Hooks();
  void Clear();
};

}  // namespace testsupport
