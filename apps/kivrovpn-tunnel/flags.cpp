#include "flags.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "base/command_line.h"

namespace cli {
namespace {

void Describe(CLI::App& app, TunnelFlags& flags, std::string& port) {
  base::SetUpCommandLine(app, "kivrovpn-tunnel",
                         "Brings the KivroVPN tunnel up (kill switch, handshake, interface kivro0, DNS)\n"
                         "and keeps it up until SIGINT or SIGTERM. Needs CAP_NET_ADMIN.");
  app.allow_extras();  // reported below
  app.add_option("SERVER_HOST", flags.serverHost)->required();
  app.add_option("SERVER_PORT", port)->required();  // checked below, so a bad one is named as it always was
  app.add_option("CLIENT_IP", flags.clientIP)->required();
}

}  // namespace

const char* TunnelUsage() {
  static const std::string usage = [] {
    CLI::App app;
    TunnelFlags flags;
    std::string port;
    Describe(app, flags, port);
    return app.help();
  }();
  return usage.c_str();
}

base::Result<TunnelFlags> ParseTunnelFlags(std::span<const std::string_view> args) {
  TunnelFlags flags;
  std::string port;
  CLI::App app;
  Describe(app, flags, port);

  // Anything left over that starts like a flag is one we do not know; a
  // negative number is a (bad) port and "--" an argument too many, not flags.
  const auto unknownFlag = [&app]() -> std::string {
    for (const std::string& arg : app.remaining()) {
      if (arg.size() > 1 && arg[0] == '-' && std::isdigit(static_cast<unsigned char>(arg[1])) == 0 && arg != "--") {
        return fmt::format("unknown flag: {}", arg.substr(0, arg.find('=')));
      }
    }
    return "";
  };
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 wants them last first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    flags.help = true;
    return flags;
  } catch (const CLI::ParseError&) {
    // A required argument is missing.
    if (std::string flag = unknownFlag(); !flag.empty()) return base::Fail(flag);
    return base::Fail(base::Error(std::string(kArgumentCount), base::ErrorKind::Invalid));
  }
  if (std::string flag = unknownFlag(); !flag.empty()) return base::Fail(flag);
  // Exactly the three, so they are argv[1..3] ("--" among them is one too many).
  if (!app.remaining().empty() || args.size() != 3)
    return base::Fail(base::Error(std::string(kArgumentCount), base::ErrorKind::Invalid));

  auto number = base::DecimalIn(port, 0, 65535);
  if (!number) return base::Fail(fmt::format("invalid port {}", port));
  flags.serverPort = *number;
  return flags;
}

}  // namespace cli
