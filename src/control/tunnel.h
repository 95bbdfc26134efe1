// The tunnel as a window sees it: connect, disconnect, the settings tab's
// kill switch, and the state, counters and activity lines to show. One shape
// for both places the tunnel can live: in this process (LocalTunnel, the
// one-process program run as root) or in the privileged service, asked over
// the system bus. Function objects, so that either is a value the window
// holds.
//
// Control calls never wait for the tunnel: `done` says whether the request
// was taken (a refusal carries why), and what came of it arrives as a state
// change. Listeners and `done` may be called on any thread; the window hands
// them to its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "service/state.h"

namespace service {
class TunnelService;
}

namespace control {

using Done = std::function<void(base::Status)>;

// The counters the dashboard reads each second.
struct Stats {
  int64_t sent = 0, received = 0;
  uint64_t connection = 0;  // counts the connects: a new one starts from 0
};

struct Tunnel {
  std::function<void(const service::ConnectRequest& request, Done done)> connect;
  std::function<void(Done done)> disconnect;
  std::function<void(bool on, const std::string& serverAddress, Done done)> setPanelKillSwitch;
  std::function<service::StateView()> state;
  std::function<Stats()> stats;
  std::function<std::vector<std::string>()> activity;  // "[hh:mm:ss] message", oldest first
  std::function<bool()> panelKillSwitch;
  // Replaces the listeners; empty ones stop the calls.
  std::function<void(service::StateListener, service::ActivityListener)> listen;
};

// The tunnel in this process. The settings tab's switch calls `done` from
// the service's worker once its rules ran, so the box shows what the host
// has.
Tunnel LocalTunnel(std::shared_ptr<service::TunnelService> service);
// A tunnel of its own in this process, on the host's own tools and
// folders; it goes when the last copy of the Tunnel does.
Tunnel InProcessTunnel();

// No tunnel to ask: it shows as failed with `why`, and every control call is
// refused with it.
Tunnel UnavailableTunnel(const std::string& why);

}  // namespace control
