// kivrovpn-service: the privileged tunnel service. It owns the host's one
// tunnel and the settings tab's kill switch (a TunnelService) and offers
// them on the system bus as net.kivrovpn.Tarsel1; windows run as their
// users and ask it. Started by systemd (kivrovpn.service, Type=dbus).
//
// Lifetimes: SIGTERM or SIGINT while the service is on the bus and owns
// its name (systemctl stop, the package's removal) takes the tunnel down the
// way the power button does, opening the host, then ends. A service that
// dies any other way leaves the tunnel's lock in place; the next start
// brings back the tunnel the user last asked for.
// Off the bus (the connection closed, the name lost) no window can reach
// the service, and systemd stops a Type=dbus unit whose name is gone: a stop
// nobody asked for. Then SIGTERM keeps the tunnel and both locks as they
// are and the service exits with kOffBusExit, a failure, so that
// Restart=on-failure starts it again and it brings back what the user asked
// for from its records.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSocketNotifier>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "client/client.h"
#include "control/bus.h"
#include "control/off_bus.h"
#include "firewall/killswitch_linux.h"
#include "firewall/saved_tables_linux.h"
#include "host/instance_lock_linux.h"
#include "service/tunnel_service.h"
#include "tun/manager.h"
#include "tun/routes_linux.h"

namespace {

// A stop while off the bus: a failure, for systemd to restart.
constexpr int kOffBusExit = 3;

int Fail(const std::string& message) {
  std::fprintf(stderr, "kivrovpn-service: %s\n", message.c_str());
  return 1;
}

// Which switches hold a family locked, by the records they keep; none when
// there is no record (then nothing of ours is known to be there, and the
// host's own table is not touched).
std::vector<std::string> Holders(firewall::Family family) {
  auto path = firewall::RecordPath(firewall::kSaveFolder, family);
  if (!path) return {};
  auto record = firewall::ReadFamilyRecord(*path);
  if (!record || !*record) return {};
  return (*record)->holders;
}

// Only while no tunnel interface exists: one that exists has a live holder.
int CleanUp() {
  if (tun::InterfaceExists(tun::kInterfaceName)) {
    base::Log("⚠️ Not cleaning up: kivro0 exists, its holder still runs");
    base::FlushLog();
    return 0;
  }
  client::CleanUpAfterAnEndedRun(client::DefaultHostSteps());
  bool tunnel = false, panel = false;
  for (auto family : {firewall::Family::kIPv4, firewall::Family::kIPv6}) {
    for (const std::string& holder : Holders(family)) {
      tunnel = tunnel || holder == "tunnel";
      panel = panel || holder == "panel";
    }
  }
  int rc = 0;
  if (tunnel) {
    if (auto open = firewall::DisableKillSwitch(); !open) {
      base::Logf("⚠️ Failed to disable Killswitch: {}", open.error().message());
      rc = 1;
    }
  }
  if (panel) {
    if (auto open = firewall::DisablePanelKillSwitch(); !open) {
      base::Logf("⚠️ Failed to disable the settings kill switch: {}", open.error().message());
      rc = 1;
    }
  }
  base::FlushLog();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Session keys live in this process: no core dump carries them.
  prctl(PR_SET_DUMPABLE, 0);
  // The package's removal, after the unit stopped: a service that was
  // killed and not started again left its locks, routes and DNS
  // redirection; removing the package is a stop someone asked for, so all
  // of it goes and the host opens.
  if (argc == 2 && std::string_view(argv[1]) == "--clean-up") return CleanUp();
  // Taken by a signalfd below; blocked before any thread starts, so that no
  // thread takes them the default way.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  static char name[] = "kivrovpn-service";
  int qtArgc = 1;
  char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : name, nullptr};
  QCoreApplication app(qtArgc, qtArgv);
  // Standard error is the journal: a line per packet would flood it.
  base::SetPacketLineLimit(20);

  const std::string folder = host::DefaultLockFolder();
  if (folder.empty()) return Fail("no folder for the instance lock");
  auto instance = host::InstanceLock::Take(folder, "kivrovpn-service");
  if (!instance) return Fail(instance.error().message());
  // Before anything else: a killed run's routing rules and DNS redirection.
  // Its lock stays until the record below brings the tunnel back or the
  // user lets go.
  client::CleanUpAfterAnEndedRun(client::DefaultHostSteps());

  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return Fail("cannot reach the system bus: " + bus.lastError().message().toStdString());

  auto service = std::make_shared<service::TunnelService>(
      service::ServiceSettings{.stateFolder = folder, .tunnelInterface = tun::kInterfaceName});
  control::TunnelAdaptor adaptor(service, bus, control::PolkitAuthorizer(bus));
  if (!bus.registerObject(control::kObjectPath, &adaptor,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)) {
    return Fail("cannot export " + std::string(control::kObjectPath));
  }
  if (!bus.registerService(control::kBusName)) {
    return Fail("cannot own " + std::string(control::kBusName) + ": " + bus.lastError().message().toStdString());
  }

  control::OffBusWatch onBus(bus, control::kBusName);
  QObject::connect(&onBus, &control::OffBusWatch::lost, &app, [](const QString& why) {
    base::Log("Off the bus (" + why.toStdString() + "): the tunnel and the locks stay as they are until a restart");
  });

  const int sfd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return Fail("signalfd failed");
  QSocketNotifier stopping(sfd, QSocketNotifier::Read);
  QObject::connect(&stopping, &QSocketNotifier::activated, &app, [&] {
    signalfd_siginfo info{};
    while (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    stopping.setEnabled(false);
    // The bus's own word: systemd's stop can come before the loss's signal.
    if (!onBus.Confirm(2000).isEmpty()) {
      // Nobody on the bus asked for this stop: the host stays locked, and
      // the failure brings the service back.
      base::Log(
          "⚠️ Stopping off the bus: the tunnel and the locks stay; a restart brings back what the user asked for");
      app.exit(kOffBusExit);
      return;
    }
    base::Log("⚠️ Stopping: the tunnel goes down and the host opens");
    // Not remembered as the user's wish: the next start brings back what
    // the user asked for last.
    service->Shutdown();
    app.quit();
  });

  service->Restore();
  const int rc = app.exec();
  if (onBus.off().isEmpty()) bus.unregisterService(control::kBusName);
  close(sfd);
  base::FlushLog();
  return rc;
}
