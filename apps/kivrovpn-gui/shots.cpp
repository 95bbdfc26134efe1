// Renders the login window and each tab of the main window to PNG files,
// offscreen, for the documentation:
//   kivrovpn-gui-shots OUTDIR
// The main window gets a made-up key record and stand-ins for the host
// commands, so nothing is sent anywhere and the host is left alone.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "control/tunnel.h"
#include "firewall/killswitch_linux.h"
#include "gui/format.h"
#include "gui/login_window.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "service/tunnel_service.h"

namespace {

bool Save(QWidget* w, const QString& dir, const QString& name) {
  QApplication::processEvents();
  const QString path = QDir(dir).filePath(name + ".png");
  if (!w->grab().save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  gui::ApplyDarkTheme(app);
  if (!QDir().mkpath(outDir)) return 1;
  bool ok = true;

  // An address nobody answers on: the window is only looked at.
  account::Settings nowhere{.baseUrl = "https://127.0.0.1:1", .caFile = ""};
  auto* login = new gui::LoginWindow(nowhere, [](const account::LoginResponse&) {});
  login->show();
  ok &= Save(login, outDir, "login");
  login->errorLabel->setText("Didud Link Failed");
  login->userEntry->setText("operator-7");
  login->passEntry->setText("correct horse");
  ok &= Save(login, outDir, "login-error");
  delete login;

  account::VPNKeysResponse keys;
  keys.Server.Address = "198.18.0.1";
  keys.Server.KivroVPNPort = 51820;
  keys.KivroVPN.ClientIP = "10.9.0.2";
  QTemporaryDir saves;
  gui::MainWindowHooks hooks{
      // Nothing of the host is touched: no commands, saves in a folder of our own.
      .newTunnel =
          [&saves] {
            firewall::Host host{
                .runner = [](const std::vector<std::string>&, base::Output) { return base::CommandResult{}; },
                .saveFolder = saves.path().toStdString()};
            return control::LocalTunnel(
                std::make_shared<service::TunnelService>(service::ServiceSettings{.panelHost = std::move(host)}));
          },
      .setAutoStart = [](bool) { return base::Status{}; },
      .showError = [](QWidget*, const QString&) {},
  };
  gui::MainWindow* w = gui::OpenMainWindow(keys, hooks);
  w->killSwitchCheck()->setChecked(true);
  w->autoStartCheck()->setChecked(true);
  w->rotateBtn()->click();
  w->autoStartCheck()->setChecked(false);
  w->killSwitchCheck()->setChecked(false);
  w->killSwitchCheck()->setChecked(true);

  const char* names[] = {"dashboard", "protocols", "logs", "settings"};
  for (int i = 0; i < w->tabs()->count(); ++i) {
    w->tabs()->setCurrentIndex(i);
    ok &= Save(w, outDir, names[i]);
  }

  // The dashboard with a minute of made-up traffic, as the statistics loop
  // would draw it.
  w->tabs()->setCurrentIndex(0);
  for (int t = 0; t < gui::kChartHistory; ++t) {
    const float down = 180000.0f + 140000.0f * std::sin(t / 6.0f) + 9000.0f * (t % 7);
    const float up = 42000.0f + 30000.0f * std::cos(t / 9.0f) + 4000.0f * (t % 5);
    w->dlChart()->AddPoint(down);
    w->ulChart()->AddPoint(up);
    w->dlSpeed()->setText(QString::fromStdString(gui::formatBytes(static_cast<int64_t>(down)) + "/s"));
    w->ulSpeed()->setText(QString::fromStdString(gui::formatBytes(static_cast<int64_t>(up)) + "/s"));
  }
  w->statusLabel()->SetText("PROTECTED");
  w->statusLabel()->SetColor(gui::SuccessColor);
  w->powerIcon()->SetColor(gui::SuccessColor);
  w->orbOuter()->SetStrokeColor(gui::SuccessColor);
  w->pingLabel()->SetText("PING: 23 ms");
  ok &= Save(w, outDir, "dashboard-traffic");
  delete w;
  return ok ? 0 : 1;
}
