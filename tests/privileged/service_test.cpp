// The tunnel service as a window uses it: kivrovpn-service in the client
// namespace on a bus of the test's own (never the machine's), with a
// stand-in polkit that says yes, asked through control::RemoteTunnel. The
// tunnel carries traffic, and the journal gets a bounded number of
// per-packet lines; a service killed outright leaves the lock in place and a
// new one brings the tunnel back; SIGTERM opens the host; killed after the
// user disconnected, the host stays open; the settings tab's switch is
// taken over after a kill and put back after a stop. A service whose bus
// went away keeps both locks through the SIGTERM that follows and ends in
// failure; a new bus and service bring everything back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>

#include "control/remote.h"
#include "service_bus.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;

using servicebus::Until;

// One for the whole program: QtDBus keeps its connections past any one.
void StartApp() {
  static int argc = 1;
  static char name[] = "service_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

TEST(TunnelServiceOverTheBus, UpThroughTheServiceSurvivesAKillAndOpensOnStop) {
  KIVRO_REQUIRE_NETNS();
  StartApp();

  netns::TwoHosts t;
  ASSERT_TRUE(t.Init(142, "ssrv", "scli"));
  auto server = t.StartServer();
  ASSERT_TRUE(server) << server.error().message();

  servicebus::Bus bus;
  ASSERT_TRUE(bus.Start(*t.client, t.bin.path()));
  QDBusConnection connection = bus.Connect("service_test");
  ASSERT_TRUE(connection.isConnected());
  ASSERT_TRUE(bus.StartService(connection));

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

  auto routing = [&] {
    return t.client->Run({"ip", "-4", "route", "show", "table", "all"}).output + "--\n" +
           t.client->Run({"ip", "-4", "rule", "show"}).output;
  };
  const std::string unrouted = routing();
  std::optional<base::Status> taken;
  tunnel.connect({.serverAddress = t.link.aAddress, .port = 51820, .clientAddress = "10.9.0.2"},
                 [&](base::Status st) { taken = std::move(st); });
  ASSERT_TRUE(Until([&] { return taken.has_value(); }, 10s));
  ASSERT_TRUE(*taken) << taken->error().message();
  ASSERT_TRUE(Until(connected, 20s)) << bus.service->Log();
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

  // The journal gets at most 20 per-packet lines a second, then a count of
  // the rest: a flood of 300 pings through the tunnel.
  const size_t before = bus.service->Log().size();
  const auto flood = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.client->Run({"ping", "-f", "-c", "300", "-W", "1", "10.9.0.1"}).status);
  ASSERT_TRUE(bus.service->WaitForLog("per-packet log lines left out in the last second", 5s)) << bus.service->Log();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flood);
  const std::string during = bus.service->Log().substr(before);
  size_t packetLines = 0;
  for (size_t at = 0; (at = during.find('\n', at)) != std::string::npos; ++at) {
    const size_t start = during.rfind('\n', at - 1);
    const std::string line = during.substr(start == std::string::npos ? 0 : start + 1, at - start);
    if (line.find("📥 Received") != std::string::npos || line.find("📤 Read") != std::string::npos) ++packetLines;
  }
  std::cout << packetLines << " per-packet lines in " << seconds.count() + 1 << " s of a 300-ping flood\n";
  EXPECT_GT(packetLines, 0u);
  EXPECT_LE(packetLines, 20u * static_cast<size_t>(seconds.count() + 2)) << during;

  // Killed outright: the lock stays, nothing gets out past it.
  bus.service->Stop(SIGKILL);
  const std::string locked = t.client->Run({"iptables", "-S"}).output;
  EXPECT_TRUE(locked.starts_with("-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT DROP\n")) << locked;
  EXPECT_FALSE(t.client->Run({"ping", "-c", "1", "-W", "1", t.link.aAddress}).status) << "no way out but the tunnel";

  // Started again, it brings the tunnel back from its record.
  const auto restart = std::chrono::steady_clock::now();
  ASSERT_TRUE(bus.StartService(connection));
  ASSERT_TRUE(Until(connected, 20s)) << bus.service->Log();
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
  // The killed run's routing rules were cleared before the new ones went in.
  const std::string rules = t.client->Run({"ip", "-4", "rule", "show"}).output;
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 5) << rules;

  // Stopped the way systemctl stops it: the host is open again.
  EXPECT_EQ(bus.service->Stop(SIGTERM, 10s), 0) << bus.service->Log();
  EXPECT_TRUE(
      t.client->Run({"iptables", "-S"}).output.starts_with("-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"))
      << t.client->Run({"iptables", "-S"}).output;
  EXPECT_FALSE(t.client->Run({"ip", "link", "show", "dev", "kivro0"}).status) << "the interface is gone";
  EXPECT_EQ(routing(), unrouted);

  // SIGTERM kept what the user asked for last: the next start brings the
  // tunnel back. Disconnected by the user, then killed outright, the host
  // stays open and the restarted service stays idle.
  ASSERT_TRUE(bus.StartService(connection));
  ASSERT_TRUE(Until(connected, 20s)) << bus.service->Log();
  taken.reset();
  tunnel.disconnect([&](base::Status st) { taken = std::move(st); });
  ASSERT_TRUE(Until([&] { return taken.has_value() && tunnel.state().state == service::TunnelState::kIdle; }, 10s));
  bus.service->Stop(SIGKILL);
  auto open = [&] {
    return t.client->Run({"iptables", "-S"})
        .output.starts_with("-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n");
  };
  EXPECT_TRUE(open()) << t.client->Run({"iptables", "-S"}).output;
  ASSERT_TRUE(bus.StartService(connection));
  Until([] { return false; }, 1s);  // a restore would have started by now
  EXPECT_EQ(tunnel.state().state, service::TunnelState::kIdle) << bus.service->Log();
  EXPECT_TRUE(open()) << t.client->Run({"iptables", "-S"}).output;
  EXPECT_TRUE(t.client->Run({"ping", "-c", "1", "-W", "1", t.link.aAddress}).status) << "the host reaches out";

  // The settings tab's switch: killed, the lock stays and the new service
  // takes it over as it stands; stopped, the host opens, and the next start
  // puts it back; turned off, the host opens.
  auto setPanel = [&](bool on) {
    std::optional<base::Status> done;
    tunnel.setPanelKillSwitch(on, t.link.aAddress, [&](base::Status st) { done = std::move(st); });
    return Until([&] { return done.has_value(); }, 10s) && *done;
  };
  ASSERT_TRUE(setPanel(true));
  const std::string panelLocked = t.client->Run({"iptables", "-S"}).output;
  EXPECT_NE(panelLocked.find("-P OUTPUT DROP"), std::string::npos) << panelLocked;
  bus.service->Stop(SIGKILL);
  ASSERT_TRUE(bus.StartService(connection));
  ASSERT_TRUE(Until([&] { return tunnel.panelKillSwitch(); }, 5s)) << bus.service->Log();
  EXPECT_EQ(t.client->Run({"iptables", "-S"}).output, panelLocked) << "taken over as it stands, no rule twice\n"
                                                                   << ::testing::PrintToString(tunnel.activity());
  EXPECT_EQ(bus.service->Stop(SIGTERM, 10s), 0);
  EXPECT_TRUE(open()) << t.client->Run({"iptables", "-S"}).output;
  ASSERT_TRUE(bus.StartService(connection));
  ASSERT_TRUE(Until([&] { return tunnel.panelKillSwitch(); }, 5s)) << bus.service->Log();
  EXPECT_EQ(t.client->Run({"iptables", "-S"}).output, panelLocked);
  ASSERT_TRUE(setPanel(false));
  EXPECT_TRUE(open()) << t.client->Run({"iptables", "-S"}).output;
  EXPECT_EQ(bus.service->Stop(SIGTERM, 10s), 0);
  tunnel.listen({}, {});
}

// systemd stops a Type=dbus unit whose name is gone: that SIGTERM, after
// the bus went away, must leave the host as locked as a kill would, and
// end in failure so that Restart=on-failure brings the service back.
TEST(TunnelServiceOverTheBus, LosingTheBusKeepsTheLocksThroughTheStop) {
  KIVRO_REQUIRE_NETNS();
  StartApp();
  netns::TwoHosts t;
  ASSERT_TRUE(t.Init(143, "lsrv", "lcli"));
  auto server = t.StartServer();
  ASSERT_TRUE(server) << server.error().message();

  auto bus = std::make_unique<servicebus::Bus>();
  ASSERT_TRUE(bus->Start(*t.client, t.bin.path()));
  QDBusConnection first = bus->Connect("lost_bus_first");
  ASSERT_TRUE(first.isConnected());
  ASSERT_TRUE(bus->StartService(first));
  control::Tunnel tunnel = control::RemoteTunnel(first);
  auto connected = [](const control::Tunnel& tunnel) {
    return tunnel.state().state == service::TunnelState::kConnected;
  };
  std::optional<base::Status> done;
  tunnel.setPanelKillSwitch(true, t.link.aAddress, [&](base::Status st) { done = std::move(st); });
  ASSERT_TRUE(Until([&] { return done.has_value(); }, 10s));
  ASSERT_TRUE(*done) << done->error().message();
  done.reset();
  tunnel.connect({.serverAddress = t.link.aAddress, .port = 51820, .clientAddress = "10.9.0.2"},
                 [&](base::Status st) { done = std::move(st); });
  ASSERT_TRUE(Until([&] { return done.has_value(); }, 10s));
  ASSERT_TRUE(*done) << done->error().message();
  ASSERT_TRUE(Until([&] { return connected(tunnel); }, 20s)) << bus->service->Log();
  const std::string locked = t.client->Run({"iptables", "-S"}).output;
  ASSERT_TRUE(locked.starts_with("-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT DROP\n")) << locked;

  // The bus goes; then the stop systemd sends when the name is gone.
  bus->daemon->Stop(SIGKILL);
  EXPECT_TRUE(bus->service->WaitForLog("Off the bus", 5s)) << bus->service->Log();
  const int status = bus->service->Stop(SIGTERM, 10s);
  std::cout << "the service ended with " << status << " after the bus went\n";
  EXPECT_NE(status, 0) << bus->service->Log();
  EXPECT_EQ(t.client->Run({"iptables", "-S"}).output, locked) << "both locks stand as they were";
  EXPECT_FALSE(t.client->Run({"ping", "-c", "1", "-W", "1", t.link.aAddress}).status) << "no way out but the tunnel";

  // A new bus and a new service: the tunnel and the panel's switch are back.
  bus = std::make_unique<servicebus::Bus>();
  ASSERT_TRUE(bus->Start(*t.client, t.bin.path()));
  QDBusConnection second = bus->Connect("lost_bus_second");
  ASSERT_TRUE(second.isConnected());
  ASSERT_TRUE(bus->StartService(second));
  control::Tunnel again = control::RemoteTunnel(second);
  ASSERT_TRUE(Until([&] { return connected(again); }, 20s)) << bus->service->Log();
  EXPECT_TRUE(again.panelKillSwitch());
  EXPECT_TRUE(Until(
      [&] {
        return t.client->Run({"ping", "-c", "1", "-W", "1", "10.9.0.1"}).status.has_value();
      },
      15s))
      << "the tunnel carries again";
  EXPECT_EQ(t.client->Run({"iptables", "-S"}).output, locked);

  // On the bus, a stop opens the host as before.
  EXPECT_EQ(bus->service->Stop(SIGTERM, 10s), 0) << bus->service->Log();
  EXPECT_TRUE(
      t.client->Run({"iptables", "-S"}).output.starts_with("-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"))
      << t.client->Run({"iptables", "-S"}).output;
}

}  // namespace
