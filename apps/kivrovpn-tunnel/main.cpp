// kivrovpn-tunnel SERVER_HOST SERVER_PORT CLIENT_IP
//
// The tunnel without the desktop: connects, stays up until SIGINT or
// SIGTERM, then disconnects. Exit status 1 when the connection fails or
// another KivroVPN program already runs in this network namespace.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/offload.h"
#include "base/signals.h"
#include "client/client.h"
#include "host/instance_lock_linux.h"

namespace {

void Usage(FILE* out) {
  std::fputs(
      "usage: kivrovpn-tunnel SERVER_HOST SERVER_PORT CLIENT_IP\n"
      "Brings the KivroVPN tunnel up (kill switch, handshake, interface kivro0, DNS)\n"
      "and keeps it up until SIGINT or SIGTERM. Needs CAP_NET_ADMIN.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    Usage(stdout);
    return 0;
  }
  if (argc != 4) {
    Usage(stderr);
    return 2;
  }
  char* end = nullptr;
  long port = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || port < 0 || port > 65535) {
    std::fprintf(stderr, "kivrovpn-tunnel: invalid port %s\n", argv[2]);
    return 2;
  }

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
