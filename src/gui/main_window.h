// The main window: four tabs (dashboard, protocols, activity log, settings),
// the state the power toggle and the statistics loop share, and the handlers
// of the settings tab.
//
// Threads and locks: everything here runs on the GUI thread, including the
// key request before the window is built and the host commands behind the
// settings check boxes. The only exception is statsUpdater, which reads
// `connected` and `vpn` under `mu` and hands its figures back through
// `handoff_`. `mu` is always taken before any lock of the tunnel client.
#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "account/account.h"
#include "base/command.h"
#include "base/error.h"
#include "base/lookup.h"
#include "firewall/killswitch_linux.h"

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

// Builds the tunnel client for one connect attempt.
using NewClientFunc = std::function<std::shared_ptr<client::KivroVPNClient>(
    const std::string& serverAddr, int64_t serverPort, const std::string& vpnNetwork, const std::string& clientIP)>;

// What the window does to the host and to the user, replaceable by tests.
struct MainWindowHooks {
  firewall::Host killSwitchHost;  // the panel kill switch: iptables runner, save folder, resolver
  std::function<base::Status(bool enable)> setAutoStart;                   // the launch-on-login entry
  std::function<void(QWidget* parent, const QString& message)> showError;  // the error dialog
  // Empty: client::NewKivroVPNClient. Tests pass clients with their own host
  // steps and timing.
  NewClientFunc newClient;
  // The statistics loop's tick.
  std::chrono::milliseconds statsPeriod{1000};
};
MainWindowHooks DefaultMainWindowHooks();

// A key record the tunnel can use: a server address and a port in 1..65535.
// A record the service sent back empty counts as no record at all.
bool UsableKeyRecord(const std::optional<account::VPNKeysResponse>& keys);

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // keys is the account's key record, or none when the key request failed.
  explicit MainWindow(std::optional<account::VPNKeysResponse> keys, MainWindowHooks hooks = DefaultMainWindowHooks(),
                      QWidget* parent = nullptr);
  ~MainWindow() override;

  // Appends "[hh:mm:ss] msg\n" to the activity log. GUI thread only.
  void addLog(const QString& msg);

  // What tests and the demo's driver read of the shared state, under `mu`.
  bool IsConnected();
  std::shared_ptr<client::KivroVPNClient> CurrentClient();
  // One reading of the statistics loop, on the GUI thread: a sample for each
  // chart, both rates, and the latency when there is one (pTime > 0).
  void applyStats(float diffRecv, float diffSent, int64_t pTime);

  // Fixed for the window's life; read from any thread without a lock.
  const std::optional<account::VPNKeysResponse> keys;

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

 private:
  // Background tasks' way back to this window; closed first on destruction.
  std::shared_ptr<Handoff> handoff_;

  void onKillSwitchToggled(bool b);
  void onAutoStartToggled(bool b);
  void onTrayToggled(bool b);
  void onProtocolChanged(const QString& s);
  void onRotateKeys();
  void onLogout();

  std::mutex mu;  // guards connected, vpn and connecting_
  bool connected = false;
  std::shared_ptr<client::KivroVPNClient> vpn;
  // A connect task is under way: presses are ignored until its result is in.
  bool connecting_ = false;

  // The power button's handler.
  std::function<void()> toggleFunc;

  QWidget* BuildDashboardTab();
  QWidget* BuildProtocolsTab();
  QWidget* BuildLogsTab();
  QWidget* BuildSettingsTab();
  // The power toggle and the statistics loop (dashboard_tasks.cpp).
  void BuildToggleFunc();
  void onConnectResult(base::Status connectStatus, std::shared_ptr<client::KivroVPNClient> c);
  void ShowConnectError(const QString& message);
  void StartStatsUpdater();
  void StopStatsUpdater();

  MainWindowHooks hooks_;

  // The power button's connect attempt; joined by the destructor.
  std::jthread connectTask;
  // The statistics loop's name lookups; outlives the loop that waits on them.
  base::Resolver resolver_;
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
