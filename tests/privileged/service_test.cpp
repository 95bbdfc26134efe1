// The tunnel service as a window uses it: kivrovpn-service in the client
// namespace on a bus of the test's own (never the machine's), with a
// stand-in polkit that says yes, asked through control::RemoteTunnel. The
// tunnel carries traffic; a service killed outright leaves the lock in place
// and a new one brings the tunnel back; SIGTERM opens the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>

#include "control/remote.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;

// Runs the event loop until `condition` holds; false after `limit`.
bool Until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return condition();
}

TEST(TunnelServiceOverTheBus, UpThroughTheServiceSurvivesAKillAndOpensOnStop) {
  KIVRO_REQUIRE_NETNS();
  static int argc = 1;
  static char name[] = "service_test";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  netns::TwoHosts t;
  ASSERT_TRUE(t.Init(142, "ssrv", "scli"));
  auto server = t.StartServer();
  ASSERT_TRUE(server) << server.error().message();

  netns::TempDir dir;
  const std::string socket = dir.path() + "/bus";
  std::ofstream(dir.path() + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>unix:path="
      << socket
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
  std::ofstream(dir.path() + "/answer") << "yes\n";
  const std::string address = "unix:path=" + socket;
  netns::Process::Options env{.pathPrefix = {t.bin.path()}, .env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address}};

  auto bus = netns::Process::Start(
      *t.client, {"dbus-daemon", "--config-file=" + dir.path() + "/bus.conf", "--nofork", "--nopidfile"});
  ASSERT_TRUE(bus) << bus.error().message();
  ASSERT_TRUE(Until([&] { return std::ifstream(socket).good() || access(socket.c_str(), F_OK) == 0; }, 5s));
  auto polkit = netns::Process::Start(*t.client, {KIVRO_POLKIT_STANDIN, dir.path() + "/answer"}, env);
  ASSERT_TRUE(polkit) << polkit.error().message();
  auto service = netns::Process::Start(*t.client, {KIVRO_SERVICE_BIN}, env);
  ASSERT_TRUE(service) << service.error().message();

  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(address), "service_test");
  ASSERT_TRUE(connection.isConnected());
  ASSERT_TRUE(Until([&] { return control::ServiceAnswers(connection); }, 10s)) << (*service)->Log();

  control::Tunnel tunnel = control::RemoteTunnel(connection);
  std::mutex mu;  // guards states and lines
  std::vector<std::string> states, lines;
  tunnel.listen(
      [&](const service::StateView& s) {
        std::lock_guard lock(mu);
        states.emplace_back(service::StateName(s.state));
      },
      [&](const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
      });
  auto connected = [&] { return tunnel.state().state == service::TunnelState::kConnected; };

  std::optional<base::Status> taken;
  tunnel.connect({.serverAddress = t.link.aAddress, .port = 51820, .clientAddress = "10.9.0.2"},
                 [&](base::Status st) { taken = std::move(st); });
  ASSERT_TRUE(Until([&] { return taken.has_value(); }, 10s));
  ASSERT_TRUE(*taken) << taken->error().message();
  ASSERT_TRUE(Until(connected, 20s)) << (*service)->Log();
  EXPECT_TRUE(t.client->Run({"ping", "-c", "2", "-W", "2", "10.9.0.1"}).status) << "the tunnel carries";
  EXPECT_GT(tunnel.stats().sent, 0);
  ASSERT_TRUE(Until(
      [&] {
        std::lock_guard lock(mu);
        return !states.empty() && states.back() == "connected" && !lines.empty();
      },
      5s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(states.front(), "connecting");
    EXPECT_TRUE(lines.back().ends_with("] Tunnel established at 10.9.0.x")) << lines.back();
  }

  // Killed outright: the lock stays, nothing gets out past it.
  (*service)->Stop(SIGKILL);
  const std::string locked = t.client->Run({"iptables", "-S"}).output;
  EXPECT_TRUE(locked.starts_with("-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT DROP\n")) << locked;
  EXPECT_FALSE(t.client->Run({"ping", "-c", "1", "-W", "1", t.link.aAddress}).status) << "no way out but the tunnel";

  // Started again, it brings the tunnel back from its record.
  const auto restart = std::chrono::steady_clock::now();
  service = netns::Process::Start(*t.client, {KIVRO_SERVICE_BIN}, env);
  ASSERT_TRUE(service) << service.error().message();
  ASSERT_TRUE(Until([&] { return control::ServiceAnswers(connection) && connected(); }, 20s)) << (*service)->Log();
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restart).count();
  };
  std::cout << "connected again " << since() << " ms after the new service started\n";
  // The server hands the tunnel address to the new socket once the old one
  // is shown gone (a few seconds).
  EXPECT_TRUE(Until(
      [&] {
        return t.client->Run({"ping", "-c", "1", "-W", "1", "10.9.0.1"}).status.has_value();
      },
      15s))
      << "the tunnel carries again";
  std::cout << "traffic through the tunnel again " << since() << " ms after the new service started\n";

  // Stopped the way systemctl stops it: the host is open again.
  EXPECT_EQ((*service)->Stop(SIGTERM, 10s), 0) << (*service)->Log();
  EXPECT_TRUE(
      t.client->Run({"iptables", "-S"}).output.starts_with("-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"))
      << t.client->Run({"iptables", "-S"}).output;
  EXPECT_FALSE(t.client->Run({"ip", "link", "show", "dev", "kivro0"}).status) << "the interface is gone";
  tunnel.listen({}, {});
}

}  // namespace
