// KivroVPN Tarsel v4, the desktop program: the login window first, the main
// window after an accepted sign-in; the program ends when its last window
// closes. One runs per network namespace: a second start brings the first
// one's window forward and ends.
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QMessageBox>
#include <QPointer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "account/account.h"
#include "base/files.h"
#include "base/log.h"
#include "control/remote.h"
#include "control/tunnel.h"
#include "gui/login_window.h"
#include "gui/main_window.h"
#include "gui/single_instance.h"
#include "gui/theme.h"
#include "host/instance_lock_linux.h"

namespace {

// Root as pkexec starts it has neither a runtime folder nor a session bus.
// Qt's runtime files go to the lock folder (root's own, mode 0700) instead of
// a warning and /tmp. Root joins no session bus at all: every address it
// could find (the environment a user's sudo hands on, a property on the
// display) is the user's to write, and a D-Bus address can name a command to
// run.
void PrepareRootSession(const std::string& lockFolder) {
  if (geteuid() != 0) return;
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr && host::CheckPrivateFolder(lockFolder)) {
    setenv("XDG_RUNTIME_DIR", lockFolder.c_str(), 1);
  }
  unsetenv("AT_SPI_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null", 1);
  // The system bus is asked whether the service runs: only a plain socket
  // path is taken (a test's or the demo's own bus), never a list or a
  // transport that starts a program. Anything else asks no bus, and the
  // tunnel runs in this process.
  if (const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    const std::string_view address(system);
    if (!address.starts_with("unix:path=") || address.find(';') != std::string_view::npos) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/dev/null", 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The account's token and the key record pass through this process: no
  // core dump carries them, and no other process of the user reads them.
  prctl(PR_SET_DUMPABLE, 0);
  const std::string lockFolder = host::DefaultLockFolder();
  PrepareRootSession(lockFolder);

  // The program reads no options, Qt's own included: only the name goes on.
  static char fallbackName[] = "kivrovpn-gui";
  int qtArgc = 1;
  char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};
  QApplication a(qtArgc, qtArgv);
  gui::ApplyDarkTheme(a);

  // Taken before anything touches the interface or the filter tables, and
  // held until the process ends.
  base::Result<host::InstanceLock> instance =
      lockFolder.empty() ? base::Fail("no folder for the instance lock ($XDG_RUNTIME_DIR is not set)")
                         : host::InstanceLock::Take(lockFolder, "kivrovpn-gui");
  if (!instance) {
    if (host::IsHeldElsewhere(instance.error())) {
      auto id = base::NetworkNamespaceId();
      if (id && gui::AskToShow(host::SocketPath(host::LockPath(lockFolder, *id)), std::chrono::seconds(3))) {
        std::fputs("kivrovpn-gui: already running; its window was brought forward\n", stderr);
        return 0;
      }
    }
    const std::string message = instance.error().message();
    std::fprintf(stderr, "kivrovpn-gui: %s\n", message.c_str());
    QMessageBox::critical(nullptr, "KivroVPN", QString::fromStdString(message));
    return 1;
  }
  // Without it a second start cannot reach this one; both still never run at once.
  auto summons = gui::InstanceServer::Listen(instance->socketPath());
  if (!summons) base::Logf("Second starts cannot bring this window forward: {}", summons.error().message());

  const account::Settings settings = account::DefaultSettings();
  // The tunnel lives in the privileged service when one answers; root with
  // no service runs it in this process; anyone else is told how to start
  // the service, and nothing asks for a password to run the tunnel here.
  gui::MainWindowHooks hooks = gui::DefaultMainWindowHooks();
  QDBusConnection systemBus = QDBusConnection::systemBus();
  if (control::ServiceAnswers(systemBus)) {
    hooks.tunnel = control::RemoteTunnel(systemBus);
  } else if (geteuid() != 0) {
    hooks.tunnel =
        control::UnavailableTunnel("the KivroVPN service is not running; start it with: sudo systemctl start kivrovpn");
  }
  auto onLoginSuccess = [settings, hooks](const account::LoginResponse& resp) {
    gui::showMainWindow(settings, resp, hooks);
  };
  gui::showLoginWindow(onLoginSuccess, settings, hooks.tunnel);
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
