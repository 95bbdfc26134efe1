#include "flags.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/byte_order.h"
#include "base/flags.h"

namespace cli {
namespace {

constexpr const char* kUsage =
    "usage: kivrovpn-server [options]\n"
    "  --listen ADDR:PORT     UDP address to serve on (default 0.0.0.0:51820)\n"
    "  --tun NAME             TUN interface to create (default kivros0)\n"
    "  --address CIDR         the server's tunnel address (default 10.9.0.1/24)\n"
    "  --max-sessions N       sessions with a finished handshake at most (default 256)\n"
    "  --max-half-open N      unfinished handshakes at most (default 64)\n"
    "  --max-nonce-memory MIB replay records of all sessions at most (default 256)\n"
    "  --idle-timeout SECS    end a session silent this long (default 180)\n"
    "  --mtu N                MTU of the TUN interface, 0 keeps the kernel's (default 1420)\n"
    "  --help                 this text\n";

bool ParseNumber(std::string_view text, long long min, long long max, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= min && out <= max;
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

std::unexpected<base::Error> Invalid(std::string_view flag, std::string_view value) {
  return base::Fail(fmt::format("invalid value for {}: {}", flag, value));
}

}  // namespace

const char* ServerUsage() { return kUsage; }

base::Result<ServerFlags> ParseServerFlags(std::span<const std::string_view> args) {
  ServerFlags flags;
  // Numbers are read as text and checked here, so a bad one is named the
  // way the server always named it.
  std::string maxSessions, maxHalfOpen, maxNonceMemory, idleTimeout, mtu;
  CLI::App app;
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // the last one given counts
  app.allow_extras();                                                            // reported below as "unknown flag"
  app.add_option("--listen", flags.listen);
  app.add_option("--tun", flags.tun);
  app.add_option("--address", flags.address);
  app.add_option("--max-sessions", maxSessions);
  app.add_option("--max-half-open", maxHalfOpen);
  app.add_option("--max-nonce-memory", maxNonceMemory);
  app.add_option("--idle-timeout", idleTimeout);
  app.add_option("--mtu", mtu);

  auto help = base::ParseFlagsWith(app, args, "flag needs an argument");
  if (!help) return base::Fail(help.error());
  if (*help) {
    flags.help = true;
    return flags;
  }
  if (!app.remaining().empty()) return base::Fail(fmt::format("unknown flag: {}", app.remaining().front()));

  if (flags.tun.empty() || flags.tun.size() > 15)
    return base::Fail(fmt::format("invalid interface name: {}", flags.tun));
  long long n = 0;
  if (app.count("--max-sessions") > 0) {
    if (!ParseNumber(maxSessions, 1, 1'000'000, n)) return Invalid("--max-sessions", maxSessions);
    flags.settings.maxSessions = static_cast<size_t>(n);
  }
  if (app.count("--max-half-open") > 0) {
    if (!ParseNumber(maxHalfOpen, 1, 1'000'000, n)) return Invalid("--max-half-open", maxHalfOpen);
    flags.settings.maxHalfOpen = static_cast<size_t>(n);
  }
  if (app.count("--max-nonce-memory") > 0) {
    if (!ParseNumber(maxNonceMemory, 1, 1 << 20, n)) return Invalid("--max-nonce-memory", maxNonceMemory);
    flags.settings.maxNonceMemory = static_cast<size_t>(n) << 20;
  }
  // Every session is sure of its first replay record; the cap must hold
  // them all, or it would not be a cap.
  if (const size_t floor = server::NonceMemoryFloor(flags.settings); floor > flags.settings.maxNonceMemory) {
    return base::Fail(
        fmt::format("--max-sessions {} with --max-half-open {} needs {} MiB of replay records at the least, more than "
                    "--max-nonce-memory {}",
                    flags.settings.maxSessions, flags.settings.maxHalfOpen, (floor + (1 << 20) - 1) >> 20,
                    flags.settings.maxNonceMemory >> 20));
  }
  if (app.count("--mtu") > 0) {
    if (!ParseNumber(mtu, 0, 65535, n) || (n != 0 && n < 576)) return Invalid("--mtu", mtu);
    flags.mtu = n;
  }
  if (app.count("--idle-timeout") > 0) {
    if (!ParseNumber(idleTimeout, 1, 86'400, n)) return Invalid("--idle-timeout", idleTimeout);
    flags.settings.idleTimeout = std::chrono::seconds(n);
  }
  if (!SplitCidr(flags.address, flags.ip, flags.prefix)) {
    return base::Fail(fmt::format("invalid --address: {}", flags.address));
  }
  // Sessions own addresses of this network only.
  uint8_t own[4] = {};  // network order, as inet_pton writes an in_addr
  inet_pton(AF_INET, flags.ip.c_str(), own);
  flags.settings.serverTunnelAddress = base::GetU32(own);
  flags.settings.tunnelNetwork = flags.settings.serverTunnelAddress;
  flags.settings.tunnelPrefix = flags.prefix;
  return flags;
}

}  // namespace cli
