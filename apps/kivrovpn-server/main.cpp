// kivrovpn-server: the reference VPN server. Opens the UDP socket and the
// TUN interface, serves until SIGINT or SIGTERM, then closes both and exits 0.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/byte_order.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/signals.h"
#include "base/udp.h"
#include "server/server.h"
#include "tun/manager.h"

namespace {

constexpr const char* kUsage =
    "usage: kivrovpn-server [options]\n"
    "  --listen ADDR:PORT     UDP address to serve on (default 0.0.0.0:51820)\n"
    "  --tun NAME             TUN interface to create (default kivros0)\n"
    "  --address CIDR         the server's tunnel address (default 10.9.0.1/24)\n"
    "  --max-sessions N       live sessions at most (default 256)\n"
    "  --max-half-open N      unfinished handshakes at most (default 64)\n"
    "  --idle-timeout SECS    end a session silent this long (default 180)\n"
    "  --mtu N                MTU of the TUN interface, 0 keeps the kernel's (default 1420)\n"
    "  --help                 this text\n";

struct Options {
  std::string listen = "0.0.0.0:51820";
  std::string tun = "kivros0";
  std::string address = "10.9.0.1/24";
  // The client's MTU too: 1420 inner + 44 of header, nonce and tag + 28 of
  // UDP and IPv4 = 1492, so a tunnelled packet fits a 1500-byte path whole.
  long long mtu = tun::kInterfaceMTU;
  server::Settings settings;
};

bool ParseNumber(std::string_view text, long long min, long long max, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= min && out <= max;
}

// Returns an error text, or "" when the options are good.
std::string Parse(int argc, char** argv, Options& options, bool& help) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      return "";
    }
    std::string_view name = arg.substr(0, arg.find('='));
    if (name != "--listen" && name != "--tun" && name != "--address" && name != "--max-sessions" &&
        name != "--max-half-open" && name != "--idle-timeout" && name != "--mtu") {
      return fmt::format("unknown flag: {}", name);
    }
    std::string_view value;
    if (auto eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return fmt::format("flag needs an argument: {}", arg);
    }
    long long n = 0;
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--tun") {
      if (value.empty() || value.size() > 15) return fmt::format("invalid interface name: {}", value);
      options.tun = value;
    } else if (arg == "--address") {
      options.address = value;
    } else if (arg == "--max-sessions" && ParseNumber(value, 1, 1'000'000, n)) {
      options.settings.maxSessions = static_cast<size_t>(n);
    } else if (arg == "--max-half-open" && ParseNumber(value, 1, 1'000'000, n)) {
      options.settings.maxHalfOpen = static_cast<size_t>(n);
    } else if (arg == "--mtu" && ParseNumber(value, 0, 65535, n) && (n == 0 || n >= 576)) {
      options.mtu = n;
    } else if (arg == "--idle-timeout" && ParseNumber(value, 1, 86'400, n)) {
      options.settings.idleTimeout = std::chrono::seconds(n);
    } else {
      return fmt::format("invalid value for {}: {}", arg, value);
    }
  }
  return "";
}

// "10.9.0.1/24" -> address and prefix length.
bool SplitCidr(const std::string& cidr, std::string& ip, int& prefix) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  ip = cidr.substr(0, slash);
  in_addr parsed{};
  long long n = 0;
  if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return false;
  if (!ParseNumber(std::string_view(cidr).substr(slash + 1), 0, 32, n)) return false;
  prefix = static_cast<int>(n);
  return true;
}

int Fatal(const std::string& message) {
  base::Log("⚠️ " + message);
  base::FlushLog();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  if (auto err = Parse(argc, argv, options, help); !err.empty()) {
    std::fprintf(stderr, "kivrovpn-server: %s\n%s", err.c_str(), kUsage);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string ip;
  int prefix = 0;
  if (!SplitCidr(options.address, ip, prefix)) {
    std::fprintf(stderr, "kivrovpn-server: invalid --address: %s\n%s", options.address.c_str(), kUsage);
    return 2;
  }
  // Sessions own addresses of this network only.
  uint8_t own[4] = {};  // network order, as inet_pton writes an in_addr
  inet_pton(AF_INET, ip.c_str(), own);
  options.settings.serverTunnelAddress = base::GetU32(own);
  options.settings.tunnelNetwork = options.settings.serverTunnelAddress;
  options.settings.tunnelPrefix = prefix;

  base::ApplyOffloadsFromEnvironment();  // KIVRO_OFFLOADS=off: the data path without kernel offloads
  base::BlockStopSignals();              // before any thread starts

  auto listen = base::ResolveUdpAddr(options.listen);
  if (!listen) return Fatal(listen.error().message());
  if (listen->v6) return Fatal(fmt::format("listen address {}: not an IPv4 address", options.listen));
  auto socket = base::UdpSocket::Open(*listen);
  if (!socket) return Fatal(fmt::format("listen udp {}: {}", listen->String(), socket.error().message()));
  // Room for bursts from many clients while a thread is busy.
  (*socket)->SetBufferSizes(4 << 20);

  auto device = tun::NewManager(options.tun, ip);
  if (!device) return Fatal(device.error().message());
  if (auto st = (*device)->Create(static_cast<int>(options.mtu), prefix); !st) return Fatal(st.error().message());

  server::Server server(std::move(*socket), std::move(*device), options.settings);
  server.Start();
  base::Logf("listening on {}, interface {} with {}", listen->String(), options.tun, options.address);

  const int sig = base::WaitForStopSignal();
  base::Logf("stopping on {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
  server.Stop();
  base::Log("stopped");
  base::FlushLog();
  return 0;
}
