// KivroVPN Tarsel v4, the desktop program: the login window first, the main
// window after an accepted sign-in; the program ends when its last window
// closes.
#include <QApplication>
#include <cstdlib>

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
  a.exec();
  // Nothing is torn down when the last window closes: a tunnel that is up
  // ends with the process (the kernel closes its device and socket), and
  // the tunnel's threads, still running, must not meet static destructors
  // (OpenSSL's among them) on the way out.
  base::FlushLog();
  std::_Exit(0);
}
