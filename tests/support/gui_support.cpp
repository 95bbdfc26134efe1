/*
 * Gives GUI tests event-loop waits, a log reader, key records and window hooks whose firewall
 * commands go to a stub or a recorder. Both hook sets build their tunnels through OwnTunnel, which
 * runs the tunnel service inside the test process.
 */
#include "support/gui_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QtTest/QTest>

namespace testsupport {

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  // qWaitFor runs the event loop while it waits, so the condition may depend on events of this
  // thread.
  return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
}

bool RunPostedEvents() {
  // Posted events of one priority are handled in order: once this one has
  // run, so have all before it.
  bool ran = false;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [&ran] { ran = true; }, Qt::QueuedConnection);
  return WaitFor([&] { return ran; });
}

std::vector<QString> LogMessages(const QPlainTextEdit* log) {
  static const QRegularExpression line(R"(^\[\d\d:\d\d:\d\d\] (.*)$)");
  QString text = log->toPlainText();
  EXPECT_TRUE(text.endsWith('\n')) << text.toStdString();
  // Drops the last newline, or split would add an empty row: two lines would come out as three.
  text.chop(1);
  std::vector<QString> out;
  for (const QString& l : text.split('\n')) {
    auto m = line.match(l);
    EXPECT_TRUE(m.hasMatch()) << l.toStdString();
    // A line that does not match adds an empty string, so the rows keep their positions.
    out.push_back(m.captured(1));
  }
  return out;
}

account::VPNKeysResponse KeyRecord(std::string address, int64_t port) {
  account::VPNKeysResponse keys;
  keys.Server.Address = std::move(address);
  keys.Server.KivroVPNPort = port;
  keys.KivroVPN.ClientIP = "10.9.0.2";
  return keys;
}

std::vector<std::pair<std::string, std::optional<account::VPNKeysResponse>>> UnusableKeyRecords() {
  return {
      {"no record", std::nullopt},
      {"empty record", account::VPNKeysResponse{}},
      {"no address", KeyRecord("", 51820)},
      {"port 0", KeyRecord("198.18.0.1", 0)},
      {"port -1", KeyRecord("198.18.0.1", -1)},
      {"port 65536", KeyRecord("198.18.0.1", 65536)},
  };
}

// Commands do nothing, and no save can be written, as /proc takes no new files.
firewall::Host InertHost() {
  return {.runner = [](const std::vector<std::string>&, base::Output) { return base::CommandResult{}; },
          .saveFolder = "/proc/kivro-no-saves"};
}

std::function<control::Tunnel()> OwnTunnel(firewall::Host panelHost, service::NewClientFunc newClient) {
  // The factory copies panelHost on each call, so it can make more than one tunnel.
  return [panelHost = std::move(panelHost), newClient = std::move(newClient)] {
    service::ServiceSettings settings{.panelHost = panelHost};
    // An empty newClient leaves the settings' own newTunnel in place.
    if (newClient) settings.newTunnel = service::NewTunnelFrom(newClient);
    return control::LocalTunnel(std::make_shared<service::TunnelService>(std::move(settings)));
  };
}

gui::MainWindowHooks InertHooks() {
  return gui::MainWindowHooks{
      .newTunnel = OwnTunnel(InertHost()),
      .setAutoStart = [](bool) { return base::Status{}; },
      .showError = [](QWidget*, const QString&) {},
  };
}

gui::MainWindowHooks HostRecorder::Hooks() {
  return gui::MainWindowHooks{
      // The host's tables are saved in a folder of the test's own.
      .newTunnel = OwnTunnel({
          .runner = runner.Runner(),
          .saveFolder = saves->path().toStdString(),
          .hasIPv6 = [] { return false; },
      }),
      .setAutoStart =
          [this](bool enable) {
            autoStarts.push_back(enable);
            return autoStartStatus;
          },
      .showError = dialogs.Hook(),
  };
}

void HostRecorder::Clear() {
  runner.Clear();
  autoStarts.clear();
  autoStartStatus = {};
  dialogs.shown.clear();
  // The old folder is deleted with its QTemporaryDir. Hooks made before this still hold the old
  // path, so a test must call Hooks again after Clear.
  saves = std::make_unique<QTemporaryDir>();
}

}  // namespace testsupport
