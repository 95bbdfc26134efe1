/*
 * Reads the server's command line into ServerFlags and the server::Settings inside it, and builds
 * the matching usage text. Names and addresses bind straight to the flags, while numbers arrive as
 * text and are range-checked after the parse. The order matters: the replay memory check needs the
 * final session, handshake and memory limits, and the tunnel network is derived from --address at
 * the end. The first failure ends the parse with its message.
 */
#include "flags.h"

#include <fmt/format.h>

#include <string>

#include "base/command_line.h"

namespace cli {
namespace {

// Bytes in one MiB, 1,048,576: --max-nonce-memory is given in MiB but stored in bytes.
constexpr size_t kMiB = size_t{1} << 20;

// The options, bound to text in `texts` (or to flags for those taken as
// given); the usage comes from the same calls.
struct Texts {
  std::string maxSessions, maxHalfOpen, maxNonceMemory, idleTimeout, mtu;
};

void Describe(CLI::App& app, ServerFlags& flags, Texts& texts) {
  const server::Settings defaults;
  base::SetUpCommandLine(app, "kivrovpn-server");
  // Options copy these defaults as they are added, so this has to precede the add_option calls.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // the last one given counts
  app.allow_extras();                                                            // reported as "unknown flag"
  // capture_default_str reads the bound variable at this moment, so flags must still hold its
  // initial values when this function runs.
  app.add_option("--listen", flags.listen, "UDP address to serve on")->type_name("ADDR:PORT")->capture_default_str();
  app.add_option("--tun", flags.tun, "TUN interface to create")->type_name("NAME")->capture_default_str();
  app.add_option("--address", flags.address, "the server's tunnel address")->type_name("CIDR")->capture_default_str();
  app.add_option("--max-sessions", texts.maxSessions, "sessions with a finished handshake at most")
      ->type_name("N")
      ->default_str(std::to_string(defaults.maxSessions));
  app.add_option("--max-half-open", texts.maxHalfOpen, "unfinished handshakes at most")
      ->type_name("N")
      ->default_str(std::to_string(defaults.maxHalfOpen));
  app.add_option("--max-nonce-memory", texts.maxNonceMemory, "replay records of all sessions at most")
      ->type_name("MIB")
      ->default_str(std::to_string(defaults.maxNonceMemory / kMiB));
  app.add_option("--idle-timeout", texts.idleTimeout, "end a session silent this long")
      ->type_name("SECS")
      ->default_str(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(defaults.idleTimeout).count()));
  // This default comes from flags because the MTU is a field of ServerFlags, not of
  // server::Settings like the other numbers.
  app.add_option("--mtu", texts.mtu, "MTU of the TUN interface, 0 keeps the kernel's")
      ->type_name("N")
      ->default_str(std::to_string(flags.mtu));
}

// Returns the bare unexpected value, which converts to the caller's Result, so a check can fail in
// one return statement.
std::unexpected<base::Error> Invalid(std::string_view flag, std::string_view value) {
  return base::Fail(fmt::format("invalid value for {}: {}", flag, value));
}

}  // namespace

const char* ServerUsage() {
  // Built on the first call and kept in a static, so the returned pointer stays valid after the
  // function returns; a pointer into a local string would dangle.
  static const std::string usage = [] {
    CLI::App app;
    ServerFlags flags;
    Texts texts;
    Describe(app, flags, texts);
    return app.help();
  }();
  return usage.c_str();
}

base::Result<ServerFlags> ParseServerFlags(std::span<const std::string_view> args) {
  ServerFlags flags;
  Texts texts;
  CLI::App app;
  Describe(app, flags, texts);

  auto help = base::ParseCommandLine(app, args, "flag needs an argument");
  if (!help) return base::Fail(help.error());
  // Help skips the checks below, so the derived fields, such as ip and the tunnel network, are not
  // filled in on this path.
  if (*help) {
    flags.help = true;
    return flags;
  }
  if (!app.remaining().empty()) return base::Fail(fmt::format("unknown flag: {}", app.remaining().front()));

  // Checked in this order, so the first bad value is the one named.
  if (flags.tun.empty() || flags.tun.size() > 15)
    return base::Fail(fmt::format("invalid interface name: {}", flags.tun));
  if (app.count("--max-sessions") > 0) {
    auto n = base::DecimalIn<long long>(texts.maxSessions, 1, 1'000'000);
    if (!n) return Invalid("--max-sessions", texts.maxSessions);
    flags.settings.maxSessions = static_cast<size_t>(*n);
  }
  if (app.count("--max-half-open") > 0) {
    auto n = base::DecimalIn<long long>(texts.maxHalfOpen, 1, 1'000'000);
    if (!n) return Invalid("--max-half-open", texts.maxHalfOpen);
    flags.settings.maxHalfOpen = static_cast<size_t>(*n);
  }
  if (app.count("--max-nonce-memory") > 0) {
    // The upper bound is 1,048,576 MiB, which is 1 TiB or 2^40 bytes, so the multiplication below
    // fits a 64-bit size_t.
    auto n = base::DecimalIn<long long>(texts.maxNonceMemory, 1, 1 << 20);
    if (!n) return Invalid("--max-nonce-memory", texts.maxNonceMemory);
    flags.settings.maxNonceMemory = static_cast<size_t>(*n) * kMiB;
  }
  // Every session is sure of its first replay record; the cap must hold
  // them all, or it would not be a cap.
  if (const size_t floor = server::NonceMemoryFloor(flags.settings); floor > flags.settings.maxNonceMemory) {
    // Reached even when none of the three flags was given, since the comparison uses the settings
    // as they now stand. The need is rounded up to whole MiB: a floor of 1 MiB and one byte is
    // shown as 2, so the number named is large enough to pass for these limits.
    return base::Fail(
        fmt::format("--max-sessions {} with --max-half-open {} needs {} MiB of replay records at the least, more than "
                    "--max-nonce-memory {}",
                    flags.settings.maxSessions, flags.settings.maxHalfOpen, (floor + kMiB - 1) / kMiB,
                    flags.settings.maxNonceMemory / kMiB));
  }
  if (app.count("--mtu") > 0) {
    auto n = base::DecimalIn<long long>(texts.mtu, 0, 65535);
    // Zero passes as the request to keep the kernel's MTU; 1 to 575 are refused, and 576 is the
    // smallest real value.
    if (!n || (*n != 0 && *n < 576)) return Invalid("--mtu", texts.mtu);
    flags.mtu = *n;
  }
  if (app.count("--idle-timeout") > 0) {
    // From one second to one day; zero is refused, so it cannot be used to switch the timeout off.
    auto n = base::DecimalIn<long long>(texts.idleTimeout, 1, 86'400);
    if (!n) return Invalid("--idle-timeout", texts.idleTimeout);
    flags.settings.idleTimeout = std::chrono::seconds(*n);
  }
  // "10.9.0.1/24": the address and its prefix length.
  const size_t slash = flags.address.find('/');
  std::optional<uint32_t> own;
  std::optional<int> prefix;
  if (slash != std::string::npos) {
    flags.ip = flags.address.substr(0, slash);
    own = base::IPv4Address(flags.ip);
    prefix = base::DecimalIn(std::string_view(flags.address).substr(slash + 1), 0, 32);
  }
  if (!own || !prefix) return base::Fail(fmt::format("invalid --address: {}", flags.address));
  flags.prefix = *prefix;
  // Sessions own addresses of this network only.
  flags.settings.serverTunnelAddress = *own;
  flags.settings.tunnelNetwork = *own;
  flags.settings.tunnelPrefix = flags.prefix;
  return flags;
}

}  // namespace cli
