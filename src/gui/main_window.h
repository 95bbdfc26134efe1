// The main window: four tabs (dashboard, protocols, activity log, settings),
// the state the power toggle and the statistics loop share, and the handlers
// of the settings tab.
//
// Threads and locks: everything here runs on the GUI thread, including the
// key request before the window is built and the host commands behind the
// settings check boxes. The only exception is statsUpdater, which reads
// `connected` and `vpn` under `mu` and hands its figures back through
// `handoff`. `mu` is always taken before any lock of the tunnel client.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "account/account.h"
#include "base/command.h"
#include "base/error.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace client {
class KivroVPNClient;
}

namespace gui {

class Circle;
class Handoff;
class SizedLabel;
class TrafficChart;

// What the window does to the host and to the user, replaceable by tests.
struct MainWindowHooks {
  base::CommandRunner runner;                                              // the panel kill switch's iptables
  std::function<base::Status(bool enable)> setAutoStart;                   // the launch-on-login entry
  std::function<void(QWidget* parent, const QString& message)> showError;  // the error dialog
};
MainWindowHooks DefaultMainWindowHooks();

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // keys is the account's key record, or none when the key request failed.
  explicit MainWindow(std::optional<account::VPNKeysResponse> keys, MainWindowHooks hooks = DefaultMainWindowHooks(),
                      QWidget* parent = nullptr);
  ~MainWindow() override;

  // Appends "[hh:mm:ss] msg\n" to the activity log. GUI thread only.
  void addLog(const QString& msg);

  void onKillSwitchToggled(bool b);
  void onAutoStartToggled(bool b);
  void onTrayToggled(bool b);
  void onProtocolChanged(const QString& s);
  void onRotateKeys();
  void onLogout();

  // Fixed for the window's life; read from any thread without a lock.
  const std::optional<account::VPNKeysResponse> keys;

  std::mutex mu;  // guards connected and vpn
  bool connected = false;
  std::shared_ptr<client::KivroVPNClient> vpn;

  // The power button's handler.
  std::function<void()> toggleFunc;

  // Widgets, owned by the window.
  QTabWidget* tabs = nullptr;
  QPlainTextEdit* logBuffer = nullptr;
  SizedLabel* statusLabel = nullptr;
  SizedLabel* powerIcon = nullptr;
  SizedLabel* pingLabel = nullptr;
  Circle* orbOuter = nullptr;
  QPushButton* orbBtn = nullptr;
  TrafficChart* dlChart = nullptr;
  TrafficChart* ulChart = nullptr;
  QLabel* dlSpeed = nullptr;
  QLabel* ulSpeed = nullptr;
  QLabel* serverAddress = nullptr;
  QComboBox* protoSelect = nullptr;
  QLabel* engineSpecs = nullptr;
  QCheckBox* killSwitchCheck = nullptr;
  QCheckBox* autoStartCheck = nullptr;
  QCheckBox* trayCheck = nullptr;
  QPushButton* rotateBtn = nullptr;
  QPushButton* logoutBtn = nullptr;

  // Background tasks' way back to this window; closed first on destruction.
  std::shared_ptr<Handoff> handoff;

 private:
  QWidget* buildDashboardTab();
  QWidget* buildProtocolsTab();
  QWidget* buildLogsTab();
  QWidget* buildSettingsTab();
  // The power toggle and the statistics loop (dashboard_tasks.cpp).
  void buildToggleFunc();
  void startStatsUpdater();

  MainWindowHooks hooks;

 public:
  // Declared last so it is stopped and joined before anything it reads goes.
  std::jthread statsUpdater;
};

// Builds the window with a key record already at hand, shows it and writes the
// first log line. The window deletes itself when closed.
MainWindow* OpenMainWindow(std::optional<account::VPNKeysResponse> keys,
                           MainWindowHooks hooks = DefaultMainWindowHooks());

// Fetches the key record with the session token (on the calling GUI thread,
// within the account settings' time limits), then opens the window. A failed
// key request leaves the window without a record, silently.
MainWindow* showMainWindow(const account::Settings& settings, const account::LoginResponse& login,
                           MainWindowHooks hooks = DefaultMainWindowHooks());

}  // namespace gui
