// The login window: asks for an operator ID and a key, signs in from a
// background task and hands an accepted sign-in to onLoginSuccess, then
// closes itself (after the main window is up, so one window stays open).
//
// Threads: onAuthorize and onLoginResult run on the GUI thread; loginTask
// runs on a thread the window owns, with copies of the settings and the two
// texts; it touches no widget and returns its result through a Handoff. The
// window's destructor closes the Handoff, stops a request under way and joins
// the task. Nothing of the sign-in is logged.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <thread>

#include "account/account.h"
#include "base/error.h"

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

 private:
  void onAuthorize();
  void onLoginResult(const base::Result<account::LoginResponse>& result);
  // A refused or failed sign-in: the text under the fields, announced, and
  // AUTHORIZE back.
  void ShowError(const QString& text);

  const account::Settings settings_;
  const OnLoginSuccess onLoginSuccess;
  std::shared_ptr<Handoff> handoff_;
  std::jthread loginTask;
};

// Builds the login window, shows it and returns at once. The window deletes
// itself when closed.
LoginWindow* showLoginWindow(LoginWindow::OnLoginSuccess onLoginSuccess,
                             const account::Settings& settings = account::DefaultSettings());

}  // namespace gui
