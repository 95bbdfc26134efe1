// The server's command line: every flag and its default, read into the
// settings the server starts with.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/server.h"
#include "tun/manager.h"

namespace cli {

struct ServerFlags {
  std::string listen = "0.0.0.0:51820";
  std::string tun = "kivros0";
  std::string address = "10.9.0.1/24";  // the server's tunnel address and network
  // The client's MTU too: 1420 inner + 44 of header, nonce and tag + 28 of
  // UDP and IPv4 = 1492, so a tunnelled packet fits a 1500-byte path whole.
  long long mtu = tun::kInterfaceMTU;
  server::Settings settings;  // the tunnel network filled in from address
  std::string ip;             // address without its prefix length
  int prefix = 0;
  bool help = false;  // --help: nothing else is read
};

// args without the program name. The error is the text after
// "kivrovpn-server: " ("unknown flag: --x", "invalid value for --mtu: 9").
[[nodiscard]] base::Result<ServerFlags> ParseServerFlags(std::span<const std::string_view> args);

// The --help text.
const char* ServerUsage();

}  // namespace cli
