// The tunnel program's command line: SERVER_HOST SERVER_PORT CLIENT_IP.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cli {

struct TunnelFlags {
  std::string serverHost;
  int serverPort = 0;
  std::string clientIP;
  bool help = false;  // --help: nothing else is read
};

// The error for too few or too many arguments: the program answers it with
// its usage alone.
inline constexpr std::string_view kArgumentCount = "wants SERVER_HOST SERVER_PORT CLIENT_IP";

// args without the program name: exactly the three arguments, or --help.
// Other errors are the text after
// "kivrovpn-tunnel: " ("invalid port 70000", "unknown flag: --x").
[[nodiscard]] base::Result<TunnelFlags> ParseTunnelFlags(std::span<const std::string_view> args);

// The --help text.
const char* TunnelUsage();

}  // namespace cli
