// The main window: four tabs (dashboard, protocols, activity log, settings),
// the state the power toggle and the statistics loop share, and the handlers
// of the settings tab.
//
// The window shows the tunnel and asks for it through control::Tunnel; the
// tunnel itself (client, kill switches, state, activity lines) lives in the
// tunnel service, in this process or the privileged one.
//
// Threads and locks: everything here runs on the GUI thread, including the
// key request before the window is built and the launch-on-login handler.
// The exceptions are statsUpdater, which reads the tunnel's state and
// counters through the interface, and the tunnel's listeners; both hand what
// they have back through `handoff_`. `mu` guards only `shown_`, `reported_`
// and `asked_`.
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
#include "control/tunnel.h"
#include "service/state.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QGridLayout;
class QTabWidget;

namespace gui {

class Circle;
class Handoff;
class SizedLabel;
class TrafficChart;

// What the window does to the host and to the user, replaceable by tests.
struct MainWindowHooks {
  // The tunnel to show and ask. Empty: the window makes one of its own with
  // newTunnel, which goes with the window.
  control::Tunnel tunnel;
  // Empty: control::InProcessTunnel. Tests pass tunnels with their own host
  // tools, clients and timing.
  std::function<control::Tunnel()> newTunnel;
  std::function<base::Status(bool enable)> setAutoStart;                   // the launch-on-login entry
  std::function<void(QWidget* parent, const QString& message)> showError;  // the error dialog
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
  // Appends a line that carries its time already (the tunnel's).
  void AppendLogLine(const QString& line);

  // What tests and the demo's driver read: the tunnel is up, as the window
  // last showed it.
  bool IsConnected();
  // The tunnel the window asks.
  const control::Tunnel& Tunnel() const { return tunnel_; }
  // One reading of the statistics loop, on the GUI thread: a sample for each
  // chart, both rates, and the latency when there is one (pTime > 0).
  void applyStats(float diffRecv, float diffSent, int64_t pTime);

  // Fixed for the window's life; read from any thread without a lock.
  const std::optional<account::VPNKeysResponse> keys;

  // The widgets, owned by the window: for tests and the demo's driver to
  // read and press.
  QTabWidget* tabs() const { return tabs_; }
  QPlainTextEdit* logBuffer() const { return logBuffer_; }
  SizedLabel* statusLabel() const { return statusLabel_; }
  SizedLabel* powerIcon() const { return powerIcon_; }
  SizedLabel* pingLabel() const { return pingLabel_; }
  Circle* orbOuter() const { return orbOuter_; }
  QPushButton* orbBtn() const { return orbBtn_; }
  TrafficChart* dlChart() const { return dlChart_; }
  TrafficChart* ulChart() const { return ulChart_; }
  QLabel* dlSpeed() const { return dlSpeed_; }
  QLabel* ulSpeed() const { return ulSpeed_; }
  QLabel* serverAddress() const { return serverAddress_; }
  QComboBox* protoSelect() const { return protoSelect_; }
  QLabel* engineSpecs() const { return engineSpecs_; }
  QCheckBox* killSwitchCheck() const { return killSwitchCheck_; }
  QCheckBox* autoStartCheck() const { return autoStartCheck_; }
  QCheckBox* trayCheck() const { return trayCheck_; }
  QPushButton* rotateBtn() const { return rotateBtn_; }
  QPushButton* logoutBtn() const { return logoutBtn_; }

 private:
  // Widgets, owned by the window.
  QTabWidget* tabs_ = nullptr;
  QPlainTextEdit* logBuffer_ = nullptr;
  SizedLabel* statusLabel_ = nullptr;
  SizedLabel* powerIcon_ = nullptr;
  SizedLabel* pingLabel_ = nullptr;
  Circle* orbOuter_ = nullptr;
  QPushButton* orbBtn_ = nullptr;
  TrafficChart* dlChart_ = nullptr;
  TrafficChart* ulChart_ = nullptr;
  QLabel* dlSpeed_ = nullptr;
  QLabel* ulSpeed_ = nullptr;
  QLabel* serverAddress_ = nullptr;
  QComboBox* protoSelect_ = nullptr;
  QLabel* engineSpecs_ = nullptr;
  QCheckBox* killSwitchCheck_ = nullptr;
  QCheckBox* autoStartCheck_ = nullptr;
  QCheckBox* trayCheck_ = nullptr;
  QPushButton* rotateBtn_ = nullptr;
  QPushButton* logoutBtn_ = nullptr;

  // Background tasks' way back to this window; closed first on destruction.
  std::shared_ptr<Handoff> handoff_;

  void onKillSwitchToggled(bool b);
  void onAutoStartToggled(bool b);
  void onTrayToggled(bool b);
  void onProtocolChanged(const QString& s);
  void onRotateKeys();
  void onLogout();

  std::mutex mu;  // guards shown_, reported_ and asked_
  // The tunnel's state as last shown; presses act on it.
  service::StateView shown_;
  // What the tunnel itself last said; shown_ runs ahead of it for a press.
  service::StateView reported_;
  // This window asked for the connect under way: its failure opens the dialog here.
  bool asked_ = false;

  // The power button's handler.
  std::function<void()> toggleFunc;

  QWidget* BuildDashboardTab();
  QWidget* BuildOrb();
  QWidget* BuildLocationCard();
  QGridLayout* BuildRateCards();
  QWidget* BuildProtocolsTab();
  QWidget* BuildLogsTab();
  QWidget* BuildSettingsTab();
  // The power toggle and the statistics loop (dashboard_tasks.cpp).
  void BuildToggleFunc();
  // Shows the tunnel's state: the one place the dashboard's look follows it.
  void ShowState(const service::StateView& state);
  void ShowConnectError(const QString& message, bool logged);
  // A refused control call: the log line and the dialog.
  void ShowRefusal(base::Status status);
  // A state the tunnel said: kept as reported_, then shown.
  void ShowReported(const service::StateView& state);
  void StartStatsUpdater();
  void StopStatsUpdater();

  MainWindowHooks hooks_;
  // The tunnel in this process, when the hooks name none.
  control::Tunnel tunnel_;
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
