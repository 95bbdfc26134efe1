// Tunnel kill switch: the host's IPv4 filter table locked down to loopback,
// the VPN server's UDP address and the tunnel interface.
#pragma once

#include <string>
#include <vector>

#include "base/command.h"
#include "base/error.h"

namespace firewall {

using Argv = std::vector<std::string>;

// The rule lists, as data.
std::vector<Argv> EnableKillSwitchCommands(const std::string& serverIP, int serverPort);
std::vector<Argv> DisableKillSwitchCommands();

// Runs the vectors in order; the first failure stops with
// "failed to run [argv]: <output>, <cause>" wrapping the cause.
[[nodiscard]] base::Status RunAll(const std::vector<Argv>& cmds, const base::CommandRunner& runner);

[[nodiscard]] base::Status EnableKillSwitch(const std::string& serverIP, int serverPort,
                                            const base::CommandRunner& runner = base::HostRunner());
[[nodiscard]] base::Status DisableKillSwitch(const base::CommandRunner& runner = base::HostRunner());

}  // namespace firewall
