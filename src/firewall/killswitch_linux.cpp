// The tunnel kill switch as two rule lists run through the host's iptables,
// one process per rule. The policies go to DROP before the flush and before
// any accept rule, so the host never passes unlisted traffic in between;
// the flush makes a second enable give the same table, not duplicates.
#include "firewall/killswitch_linux.h"

#include <fmt/format.h>

#include "tun/manager.h"

namespace firewall {

std::vector<Argv> EnableKillSwitchCommands(const std::string& serverIP, int serverPort) {
  const std::string port = std::to_string(serverPort);
  const std::string iface = tun::kInterfaceName;
  return {
      {"iptables", "-P", "INPUT", "DROP"},
      {"iptables", "-P", "FORWARD", "DROP"},
      {"iptables", "-P", "OUTPUT", "DROP"},
      {"iptables", "-F"},
      {"iptables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
      {"iptables", "-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"},
      {"iptables", "-A", "OUTPUT", "-p", "udp", "-d", serverIP, "--dport", port, "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-p", "udp", "-s", serverIP, "--sport", port, "-j", "ACCEPT"},
      {"iptables", "-A", "OUTPUT", "-o", iface, "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-i", iface, "-j", "ACCEPT"},
      // Replies to connections that exist, on any interface.
      {"iptables", "-A", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
  };
}

std::vector<Argv> DisableKillSwitchCommands() {
  return {
      {"iptables", "-P", "INPUT", "ACCEPT"},
      {"iptables", "-P", "FORWARD", "ACCEPT"},
      {"iptables", "-P", "OUTPUT", "ACCEPT"},
      {"iptables", "-F"},
  };
}

base::Status RunAll(const std::vector<Argv>& cmds, const base::CommandRunner& runner) {
  for (const auto& argv : cmds) {
    auto result = runner(argv, base::Output::Capture);
    if (!result.status) {
      // Nothing is rolled back: the rules that went in stay in effect.
      const base::Error& cause = result.status.error();
      return base::Fail(base::Error(
          fmt::format("failed to run {}: {}, {}", base::FormatArgv(argv), result.output, cause.message()), cause));
    }
  }
  return {};
}

base::Status EnableKillSwitch(const std::string& serverIP, int serverPort, const base::CommandRunner& runner) {
  return RunAll(EnableKillSwitchCommands(serverIP, serverPort), runner);
}

base::Status DisableKillSwitch(const base::CommandRunner& runner) {
  return RunAll(DisableKillSwitchCommands(), runner);
}

}  // namespace firewall
