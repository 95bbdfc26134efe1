// TunnelService: the one tunnel of a host and the settings tab's kill switch,
// with the tunnel's state, its counters and the activity lines a window
// shows. Written once, used twice: behind the system bus in the privileged
// service, and inside the window when it runs as root with no service (the
// one-process program). It knows no bus and no window.
//
// Threads: every control call is checked and answered on the caller's
// thread (a refused call changes nothing); the work it asks for runs on one
// worker thread, one call at a time, in the order asked. State changes and
// activity lines go out through the listeners, on the worker thread.
// Locks: `mu_` guards the state, the client, the panel flag and the lines;
// no listener is called and no host command runs under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "firewall/killswitch_linux.h"
#include "service/state.h"

namespace client {
class KivroVPNClient;
}

namespace service {

// What the service needs of one tunnel client; the default is a
// client::KivroVPNClient, tests hand in fakes.
struct TunnelClient {
  std::function<base::Status()> connect;
  std::function<void()> disconnect;
  std::function<std::pair<int64_t, int64_t>()> stats;  // (sent, received)
};
using NewTunnelFunc = std::function<TunnelClient(const ConnectRequest& request)>;
// Builds the tunnel client for one connect attempt; tests hand in clients
// with their own host steps and timing.
using NewClientFunc = std::function<std::shared_ptr<client::KivroVPNClient>(
    const std::string& serverAddr, int64_t serverPort, const std::string& vpnNetwork, const std::string& clientIP)>;
NewTunnelFunc NewTunnelFrom(NewClientFunc newClient);
// client::NewKivroVPNClient's.
NewTunnelFunc DefaultNewTunnel();

struct ServiceSettings {
  NewTunnelFunc newTunnel = DefaultNewTunnel();
  // The settings tab's switch acts through it; its notes become activity
  // lines.
  firewall::Host panelHost;
  // Where the tunnel the user last asked for is kept, so that a service that
  // died brings it back; empty: nothing is kept. Root's own folder.
  std::string stateFolder;
  // How many activity lines are kept for windows that open later.
  size_t activityLines = 200;
  // The interface the panel's rules let through besides tun0.
  std::string tunnelInterface = "kivro0";
};

class TunnelService {
 public:
  using StateListener = service::StateListener;
  using ActivityListener = service::ActivityListener;

  explicit TunnelService(ServiceSettings settings);
  // Ends the worker after the call it runs. The tunnel and the locks stay as
  // they are: only Disconnect opens the host.
  ~TunnelService();
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  // Set before the first call; called on the worker thread.
  void SetListeners(StateListener onState, ActivityListener onActivity);

  // Control calls. Checked now: a bad request is Invalid, a connect while
  // one is under way or up is Busy; either changes nothing. The work runs
  // on the worker; its outcome arrives as a state change.
  [[nodiscard]] base::Status Connect(const ConnectRequest& request);
  [[nodiscard]] base::Status Disconnect();
  // The settings tab's kill switch. Checked now like the others; the rules
  // run on the worker, and `done` gets their outcome there (the box shows
  // what the host has). A refused call never calls `done`.
  [[nodiscard]] base::Status SetPanelKillSwitch(bool on, const std::string& serverAddress,
                                                std::function<void(base::Status)> done);
  // The same, waiting for the outcome: for a caller that may block (the
  // one-process program, tests), never for the service's bus thread.
  [[nodiscard]] base::Status SetPanelKillSwitch(bool on, const std::string& serverAddress);

  // Read calls.
  bool PanelKillSwitch() const;
  StateView State() const;
  std::pair<int64_t, int64_t> GetStats() const;  // (sent, received), 0 while not connected
  std::vector<std::string> Activity() const;     // oldest first, "[hh:mm:ss] message"

  // At start: brings back the settings tab's kill switch and the tunnel the
  // user last asked for, if the kept records say so. A panel lock that a
  // killed service left in place is taken over as it stands. Nothing kept:
  // nothing happens.
  void Restore();
  // Waits until the worker has nothing left to do (tests, shutdown).
  void Drain();
  // At the service's stop: takes the tunnel down the way Disconnect does,
  // lets go of the settings tab's kill switch, so that the host is open,
  // and waits for it, but keeps the records of what the user asked for, so
  // that a restart brings them back.
  void Shutdown();

 private:
  using Job = std::function<void()>;
  void Post(Job job);
  void Run(std::stop_token stop);
  void SetState(TunnelState state, std::string clientAddress, std::string error);
  void AddActivity(std::string_view message);
  void DoConnect(const ConnectRequest& request);
  void DoDisconnect(bool userAsked);
  // The settings tab's switch, on the worker.
  base::Status DoPanel(bool on, const std::string& serverAddress);
  firewall::Host PanelHost();
  void RestorePanel();
  void Remember(const std::optional<ConnectRequest>& request);
  void RememberPanel(const std::optional<std::string>& serverAddress);
  // "<state folder>/<what>-<namespace id>": one record of each per network
  // namespace.
  std::string RecordPath(std::string_view what = "tunnel") const;

  const ServiceSettings settings_;

  mutable std::mutex mu_;  // guards everything below up to the worker
  StateView state_;
  std::shared_ptr<TunnelClient> client_;
  bool panel_ = false;
  std::deque<std::string> activity_;
  StateListener onState_;
  ActivityListener onActivity_;

  std::mutex jobsMu_;  // guards jobs_ and busy_
  std::condition_variable_any jobsChanged_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  // Declared last: stopped and joined before anything it uses goes.
  std::jthread worker_;
};

}  // namespace service
