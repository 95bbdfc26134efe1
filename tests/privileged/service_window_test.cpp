// The window as the package runs it: a user's window asking kivrovpn-service
// over a bus of the test's own, on Qt's offscreen platform. The power button
// brings the tunnel up through the service and traffic flows; the window
// closes and the tunnel stays; a new window shows it PROTECTED with counters
// that move; a caller polkit refuses is told why and nothing changes; the
// power button takes the tunnel down and the host opens.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <thread>

#include "control/remote.h"
#include "gui/main_window.h"
#include "gui/widgets.h"
#include "service_bus.h"
#include "support/gui_support.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using servicebus::Until;

TEST(WindowAndService, TheWindowGoesTheTunnelStaysAndARefusalChangesNothing) {
  KIVRO_REQUIRE_NETNS();
  netns::TwoHosts t;
  ASSERT_TRUE(t.Init(143, "wsrv", "wcli"));
  auto server = t.StartServer();
  ASSERT_TRUE(server) << server.error().message();
  servicebus::Bus bus;
  ASSERT_TRUE(bus.Start(*t.client, t.bin.path()));
  QDBusConnection connection = bus.Connect("window_test");
  ASSERT_TRUE(connection.isConnected());
  ASSERT_TRUE(bus.StartService(connection));

  testsupport::DialogRecorder dialogs;
  gui::MainWindowHooks hooks = testsupport::InertHooks();
  hooks.tunnel = control::RemoteTunnel(connection);
  hooks.showError = dialogs.Hook();
  const account::VPNKeysResponse keys = testsupport::KeyRecord(t.link.aAddress, 51820);
  auto status = [](const QPointer<gui::MainWindow>& w) { return w->statusLabel()->Text(); };

  QPointer<gui::MainWindow> w = gui::OpenMainWindow(keys, hooks);
  EXPECT_EQ(status(w), "SYSTEM IDLE");
  w->orbBtn()->click();
  ASSERT_TRUE(Until([&] { return status(w) == "PROTECTED"; }, 20s)) << bus.service->Log();
  EXPECT_TRUE(t.client->Run({"ping", "-c", "2", "-W", "2", "10.9.0.1"}).status) << "the tunnel carries";
  EXPECT_TRUE(testsupport::LogMessages(w->logBuffer()).back().startsWith("Tunnel established at 10.9.0."))
      << testsupport::LogMessages(w->logBuffer()).back().toStdString();

  // Closed: the service keeps the tunnel.
  delete w.data();
  Until([] { return false; }, 300ms);
  EXPECT_EQ(hooks.tunnel.state().state, service::TunnelState::kConnected);
  EXPECT_TRUE(t.client->Run({"ping", "-c", "1", "-W", "2", "10.9.0.1"}).status);

  // A new window shows it at once, and its counters move with the traffic.
  w = gui::OpenMainWindow(keys, hooks);
  EXPECT_EQ(status(w), "PROTECTED");
  EXPECT_TRUE(w->orbBtn()->isChecked());
  std::atomic<bool> stop = false;
  std::jthread traffic([&] {
    for (int i = 0; i < 100 && !stop; ++i) t.client->Run({"ping", "-c", "5", "-i", "0.05", "-s", "1000", "10.9.0.1"});
  });
  EXPECT_TRUE(Until([&] { return w->dlSpeed()->text() != "0 B/s" && w->ulSpeed()->text() != "0 B/s"; }, 10s))
      << w->dlSpeed()->text().toStdString() << " " << w->ulSpeed()->text().toStdString();
  stop = true;
  traffic = {};

  // Refused by polkit: the window says why, the tunnel stays.
  bus.Answer("no");
  w->orbBtn()->click();
  ASSERT_TRUE(Until([&] { return dialogs.shown.size() == 1; }, 10s));
  const QString why = dialogs.shown[0].second;
  EXPECT_TRUE(why.startsWith("not authorized to control the tunnel: ")) << why.toStdString();
  EXPECT_EQ(testsupport::LogMessages(w->logBuffer()).back(), "Error: " + why);
  EXPECT_EQ(status(w), "PROTECTED");
  EXPECT_TRUE(w->orbBtn()->isChecked());
  EXPECT_EQ(hooks.tunnel.state().state, service::TunnelState::kConnected);

  // Allowed: down, and the host is open.
  bus.Answer("yes");
  w->orbBtn()->click();
  ASSERT_TRUE(Until([&] { return status(w) == "SYSTEM IDLE"; }, 20s)) << bus.service->Log();
  EXPECT_TRUE(
      t.client->Run({"iptables", "-S"}).output.starts_with("-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"))
      << t.client->Run({"iptables", "-S"}).output;
  EXPECT_TRUE(t.client->Run({"ping", "-c", "1", "-W", "1", t.link.aAddress}).status) << "the host reaches out";
  delete w.data();
  EXPECT_EQ(bus.service->Stop(SIGTERM, 10s), 0);
}

}  // namespace
