// Plays one session of the desktop program the way an operator would, for
// scripts/demo when no one is at the display:
//   kivrovpn-gui-demo OUTDIR [FAR_ADDRESS]
// Signs in as demo/demo against the account service the build names, presses
// the power button, pings the far end of the tunnel (10.9.0.1) for a while,
// reaches a host beyond the server (FAR_ADDRESS: three pings and a megabyte
// from its iperf3 server over TCP), presses it again, and saves a picture of the window at each step in OUTDIR.
// It runs where the program would (the demo's client namespace) and prints
// what happened. The error dialog is replaced by a printed line, since a
// modal dialog would hold the session.
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest/QTest>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "account/account.h"
#include "base/command.h"
#include "control/remote.h"
#include "gui/login_window.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace {

constexpr const char* kTunnelPeer = "10.9.0.1";

QString outDir;
int failures = 0;

void Say(const std::string& line) {
  std::printf("demo: %s\n", line.c_str());
  std::fflush(stdout);
}

void Save(QWidget* w, const char* name) {
  QApplication::processEvents();
  const QString path = QDir(outDir).filePath(QString(name) + ".png");
  if (w->grab().save(path)) {
    Say("saved " + path.toStdString());
  } else {
    Say("cannot write " + path.toStdString());
    ++failures;
  }
}

// Pings through the tunnel in steps of one packet size each, a wave of
// traffic for the charts; the last step lasts longer so that the picture is
// taken while packets still flow.
struct Traffic {
  struct Step {
    int size;
    int count;
  };
  std::vector<Step> steps;
  std::atomic<size_t> step{0};
  std::atomic<int> lost{0};
  std::thread thread;

  void Start() {
    for (int s : {64, 300, 700, 1100, 1300, 1400, 1200, 800, 500, 400, 600, 900, 1200}) steps.push_back({s, 20});
    steps.push_back({1000, 40});
    thread = std::thread([this] {
      for (size_t i = 0; i < steps.size(); ++i) {
        step = i;
        const auto& st = steps[i];
        auto r = base::RunCommand({"ping", "-q", "-c", std::to_string(st.count), "-i", "0.1", "-W", "1", "-s",
                                   std::to_string(st.size), kTunnelPeer},
                                  base::Output::Capture);
        if (!r.status) ++lost;
      }
      step = steps.size();
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTDIR [FAR_ADDRESS]\n", argv[0]);
    return 2;
  }
  const std::string far = argc == 3 ? argv[2] : "";
  outDir = QString::fromLocal8Bit(argv[1]);
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  gui::ApplyDarkTheme(app);
  if (!QDir().mkpath(outDir)) return 1;

  const account::Settings settings = account::DefaultSettings();
  gui::MainWindowHooks hooks = gui::DefaultMainWindowHooks();
  // The demo's service on the demo's own system bus, as the package runs it.
  QDBusConnection systemBus = QDBusConnection::systemBus();
  if (control::ServiceAnswers(systemBus)) {
    hooks.tunnel = control::RemoteTunnel(systemBus);
    Say("the tunnel is the service's, asked over the system bus");
  } else {
    Say("no service answers: the tunnel runs in this process");
  }
  hooks.showError = [](QWidget*, const QString& message) {
    Say("error dialog: " + message.toStdString());
    ++failures;
  };

  QPointer<gui::MainWindow> w;
  QPointer<gui::LoginWindow> login = gui::showLoginWindow(
      [&](const account::LoginResponse& resp) { w = gui::showMainWindow(settings, resp, hooks); }, settings);
  if (!QTest::qWaitForWindowExposed(login)) Say("the login window did not show");
  QTest::keyClicks(login->userEntry, "demo");
  QTest::keyClicks(login->passEntry, "demo");
  Save(login, "1-login");
  Say("signing in as demo at " + settings.baseUrl);
  QTest::mouseClick(login->loginBtn, Qt::LeftButton);
  if (!QTest::qWaitFor([&] { return !w.isNull(); }, 20'000)) {
    Say("sign-in failed: " + (login ? login->errorLabel->text().toStdString() : std::string("window gone")));
    return 1;
  }
  if (!QTest::qWaitForWindowExposed(w)) Say("the main window did not show");
  if (!w->keys) {
    Say("signed in, but the key request failed");
    return 1;
  }
  Say("signed in; key record: server " + w->keys->Server.Address + " port " +
      std::to_string(w->keys->Server.KivroVPNPort) + ", tunnel address " + w->keys->KivroVPN.ClientIP);
  Save(w, "2-idle");

  Say("pressing the power button");
  QTest::mouseClick(w->orbBtn(), Qt::LeftButton);
  // The statuses are checked below; the waits only bound the time. A tunnel
  // in the service shows BOOTING... once the service says it is connecting.
  (void)QTest::qWaitFor([&] { return w->statusLabel()->Text() != "SYSTEM IDLE"; }, 5'000);
  Save(w, "3-booting");
  (void)QTest::qWaitFor(
      [&] { return w->statusLabel()->Text() != "BOOTING..." && w->statusLabel()->Text() != "SYSTEM IDLE"; }, 40'000);
  Say("status: " + w->statusLabel()->Text().toStdString());
  Save(w, "4-protected");
  if (w->statusLabel()->Text() != "PROTECTED") {
    Say("the tunnel did not come up; activity log:\n" + w->logBuffer()->toPlainText().trimmed().toStdString());
    return 1;
  }

  Traffic traffic;
  Say(std::string("pinging ") + kTunnelPeer + " through the tunnel for about 30 seconds");
  traffic.Start();
  (void)QTest::qWaitFor([&] { return traffic.step.load() >= traffic.steps.size() - 1; }, 60'000);
  QTest::qWait(2'500);  // two readings into the last step
  Say("live: download " + w->dlSpeed()->text().toStdString() + ", upload " + w->ulSpeed()->text().toStdString() + ", " +
      w->pingLabel()->Text().toStdString());
  Save(w, "5-live");
  (void)QTest::qWaitFor([&] { return traffic.step.load() == traffic.steps.size(); }, 30'000);
  traffic.Join();
  if (traffic.lost > 0) {
    Say(std::to_string(traffic.lost.load()) + " ping step(s) lost packets");
    ++failures;
  } else {
    Say("every ping answered");
  }
  if (!far.empty()) {
    // Beyond the tunnel's own network: the host's traffic goes through it.
    auto ping = base::RunCommand({"ping", "-q", "-c", "3", "-i", "0.2", "-W", "2", far}, base::Output::Capture);
    auto download =
        base::RunCommand({"iperf3", "-c", far, "-R", "-n", "1M", "--connect-timeout", "3000"}, base::Output::Capture);
    if (ping.status && download.status) {
      Say("the host beyond the server (" + far + ") answered through the tunnel: 3 pings and 1 MB over TCP");
    } else {
      Say("the host beyond the server (" + far + ") did not answer: " + ping.output + download.output);
      ++failures;
    }
  }
  QTest::qWait(1'200);

  Say("pressing the power button again");
  QTest::mouseClick(w->orbBtn(), Qt::LeftButton);
  (void)QTest::qWaitFor([&] { return w->statusLabel()->Text() == "SYSTEM IDLE"; }, 10'000);
  Say("status: " + w->statusLabel()->Text().toStdString());
  Save(w, "6-idle-again");
  w->tabs()->setCurrentIndex(2);
  Save(w, "7-activity-log");
  Say("activity log:\n" + w->logBuffer()->toPlainText().trimmed().toStdString());

  w->close();
  (void)QTest::qWaitFor([&] { return w.isNull(); }, 5'000);
  return failures == 0 ? 0 : 1;
}
