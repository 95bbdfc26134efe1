// kivrovpn-tunnel SERVER_HOST SERVER_PORT CLIENT_IP
//
// The tunnel without the desktop: connects, stays up until SIGINT or
// SIGTERM, then disconnects. Exit status 1 when the connection fails or
// another KivroVPN program already runs in this network namespace.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/offload.h"
#include "base/signals.h"
#include "client/client.h"
#include "flags.h"
#include "host/instance_lock_linux.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto flags = cli::ParseTunnelFlags(args);
  if (!flags) {
    if (flags.error().Is(base::ErrorKind::Invalid)) {
      std::fputs(cli::TunnelUsage(), stderr);
    } else {
      std::fprintf(stderr, "kivrovpn-tunnel: %s\n", flags.error().message().c_str());
    }
    return 2;
  }
  if (flags->help) {
    std::fputs(cli::TunnelUsage(), stdout);
    return 0;
  }
  const int port = flags->serverPort;  // argv[1] and argv[3] are SERVER_HOST and CLIENT_IP

  // Before the interface or the filter tables: a second program in this
  // namespace would undo this one's work.
  const std::string lockFolder = host::DefaultLockFolder();
  if (lockFolder.empty()) {
    std::fputs("kivrovpn-tunnel: no folder for the instance lock ($XDG_RUNTIME_DIR is not set)\n", stderr);
    return 1;
  }
  auto instance = host::InstanceLock::Take(lockFolder, "kivrovpn-tunnel");
  if (!instance) {
    std::fprintf(stderr, "kivrovpn-tunnel: %s\n", instance.error().message().c_str());
    return 1;
  }

  base::ApplyOffloadsFromEnvironment();  // KIVRO_OFFLOADS=off: the data path without kernel offloads
  base::BlockStopSignals();              // before the client starts its threads

  // A killed run's routing rules and DNS redirection go before anything new.
  client::CleanUpAfterAnEndedRun(client::DefaultHostSteps());
  auto vpn = client::NewKivroVPNClient(argv[1], static_cast<int>(port), "10.9.0.0/24", argv[3]);
  if (auto connected = vpn->Connect(); !connected) {
    base::FlushLog();
    std::fprintf(stderr, "kivrovpn-tunnel: %s\n", connected.error().message().c_str());
    return 1;
  }
  base::WaitForStopSignal();
  vpn->Disconnect();
  vpn.reset();
  base::FlushLog();
  return 0;
}
