// kivrovpn-server: the reference VPN server. Opens the UDP socket and the
// TUN interface, serves until SIGINT or SIGTERM, then closes both and exits 0.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/offload.h"
#include "base/signals.h"
#include "base/udp.h"
#include "flags.h"
#include "server/server.h"
#include "tun/manager.h"

namespace {

int Fatal(const std::string& message) {
  base::Log("⚠️ " + message);
  base::FlushLog();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto flags = cli::ParseServerFlags(args);
  if (!flags) {
    std::fprintf(stderr, "kivrovpn-server: %s\n%s", flags.error().message().c_str(), cli::ServerUsage());
    return 2;
  }
  if (flags->help) {
    std::fputs(cli::ServerUsage(), stdout);
    return 0;
  }
  cli::ServerFlags& options = *flags;

  base::ApplyOffloadsFromEnvironment();  // KIVRO_OFFLOADS=off: the data path without kernel offloads
  base::BlockStopSignals();              // before any thread starts

  auto listen = base::ResolveUdpAddr(options.listen);
  if (!listen) return Fatal(listen.error().message());
  if (listen->v6) return Fatal(fmt::format("listen address {}: not an IPv4 address", options.listen));
  auto socket = base::UdpSocket::Open(*listen);
  if (!socket) return Fatal(fmt::format("listen udp {}: {}", listen->String(), socket.error().message()));
  // Room for bursts from many clients while a thread is busy.
  (*socket)->SetBufferSizes(4 << 20);

  auto device = tun::NewManager(options.tun, options.ip);
  if (!device) return Fatal(device.error().message());
  if (auto st = (*device)->Create(static_cast<int>(options.mtu), options.prefix); !st)
    return Fatal(st.error().message());

  server::Server server(std::move(*socket), std::move(*device), options.settings);
  server.Start();
  base::Logf("listening on {}, interface {} with {}", listen->String(), options.tun, options.address);
  constexpr size_t kMiB = size_t{1} << 20;
  base::Logf("replay records: at most {} MiB in all for {} sessions and {} handshakes (--max-nonce-memory {})",
             (server::NonceMemoryWorstCase(options.settings) + kMiB - 1) / kMiB, options.settings.maxSessions,
             options.settings.maxHalfOpen, options.settings.maxNonceMemory / kMiB);

  const int sig = base::WaitForStopSignal();
  base::Logf("stopping on {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
  server.Stop();
  base::Log("stopped");
  base::FlushLog();
  return 0;
}
