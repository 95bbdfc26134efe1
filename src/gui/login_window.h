// The login window: asks for an operator ID and a key, signs in from a
// background task and hands an accepted sign-in to onLoginSuccess, then
// closes itself (after the main window is up, so one window stays open).
//
// Threads: onAuthorize and onLoginResult run on the GUI thread; loginTask
// runs on a thread the window owns, with copies of the settings and the two
// texts; it touches no widget and returns its result through a Handoff. The
// window's destructor closes the Handoff, stops a request under way and joins
// the task. Nothing of the sign-in is logged.
//
// Given the service's tunnel, the window also says when the service holds a
// tunnel or the settings tab's kill switch (read on holdTask, never on the
// GUI thread) and offers to turn them off without signing in: our own lock
// must never shut a user out of the sign-in it needs.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <thread>

#include "account/account.h"
#include "base/error.h"
#include "control/tunnel.h"

class QLabel;
class QLineEdit;
class QToolButton;
class QPushButton;

namespace gui {

class Handoff;

class LoginWindow : public QWidget {
  Q_OBJECT

 public:
  using OnLoginSuccess = std::function<void(const account::LoginResponse&)>;

  LoginWindow(account::Settings settings, OnLoginSuccess onLoginSuccess, QWidget* parent = nullptr);
  ~LoginWindow() override;

  QLabel* header = nullptr;
  QLabel* hintLabel = nullptr;
  QLineEdit* userEntry = nullptr;
  QLineEdit* passEntry = nullptr;    // a KeyField
  QToolButton* revealBtn = nullptr;  // the show/hide eye inside passEntry
  QLabel* errorLabel = nullptr;
  QPushButton* loginBtn = nullptr;
  QLabel* holdLabel = nullptr;        // what the service holds; hidden when nothing
  QPushButton* releaseBtn = nullptr;  // TURN OFF, beside it

  // Watches `tunnel` (the service's) from now on; see above.
  void WatchTunnel(control::Tunnel tunnel);

 private:
  void BuildFields();
  void BuildHoldNotice();
  void LayOut();
  void onAuthorize();
  void onLoginResult(const base::Result<account::LoginResponse>& result);
  // A refused or failed sign-in: the text under the fields, announced, and
  // AUTHORIZE back.
  void ShowError(const QString& text);
  // Reads what the service holds, off the GUI thread; `polls` more reads
  // follow half a second apart while it still holds something.
  void CheckHold(int polls = 0);
  void ShowHold(const service::StateView& state, bool panelLock, int polls);
  void onRelease();

  const account::Settings settings_;
  const OnLoginSuccess onLoginSuccess;
  std::shared_ptr<Handoff> handoff_;
  std::jthread loginTask;
  control::Tunnel tunnel_;
  bool checking_ = false;  // a read of holdTask is under way
  int pendingPolls_ = 0;   // polls asked for while it was
  bool tunnelHeld_ = false, panelHeld_ = false;
  std::jthread holdTask;
};

// Builds the login window, shows it and returns at once. The window deletes
// itself when closed.
// With the service's tunnel, the window watches it (WatchTunnel).
LoginWindow* showLoginWindow(LoginWindow::OnLoginSuccess onLoginSuccess,
                             const account::Settings& settings = account::DefaultSettings(),
                             control::Tunnel tunnel = {});

}  // namespace gui
