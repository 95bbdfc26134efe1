// KivroVPN Tarsel v4, the desktop program: the login window first, the main
// window after an accepted sign-in; the program ends when its last window
// closes.
#include <QApplication>
#include <QPointer>

#include "account/account.h"
#include "base/log.h"
#include "gui/login_window.h"
#include "gui/main_window.h"
#include "gui/theme.h"

int main(int argc, char** argv) {
  // The program reads no options, Qt's own included: only the name goes on.
  static char fallbackName[] = "kivrovpn-gui";
  int qtArgc = 1;
  char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};
  QApplication a(qtArgc, qtArgv);
  gui::ApplyDarkTheme(a);

  const account::Settings settings = account::DefaultSettings();
  auto onLoginSuccess = [settings](const account::LoginResponse& resp) { gui::showMainWindow(settings, resp); };
  gui::showLoginWindow(onLoginSuccess, settings);
  const int rc = a.exec();
  // Closed windows wait for their deferred delete: run it now, so that every
  // window joins its tasks, and a tunnel that is up stops its threads, before
  // static destructors (OpenSSL's among them) run. Nothing of the host is
  // torn down: the interface goes with its descriptor as at any process end,
  // and the kill switch rules stay.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Only windows without a parent: a popup or dialog goes with its parent.
  QList<QPointer<QWidget>> windows;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->parentWidget() == nullptr) windows.append(w);
  }
  for (const QPointer<QWidget>& w : windows) delete w.data();
  base::FlushLog();
  return rc;
}
