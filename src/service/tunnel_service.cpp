/*
 * Runs one tunnel and one panel kill switch from a queue of jobs that a single worker thread works
 * off in order. Control calls check their arguments on the caller's thread and post a job; the job
 * calls the client or the firewall and reports through SetState and AddActivity. Read calls copy
 * what they need under `mu_`. What the user asked for is also written to records in the state
 * folder, which Restore reads back at start and Shutdown leaves in place. Listeners belong in
 * place before Restore or the first control call, or they miss the early events.
 */
#include "service/tunnel_service.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>

#include "client/client.h"
#include "firewall/saved_tables_linux.h"
#include "host/instance_lock_linux.h"

namespace service {
namespace {

// Handed to every new client, as the window always has.
constexpr const char* kVPNNetwork = "10.9.0.0/24";

// inet_pton wants all four decimal parts, so "10.9.0" and the empty string are refused.
bool IsIPv4(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// Letters, digits and hyphens in dot-separated labels of at most 63, no
// label starting or ending with a hyphen: a name the resolver may be asked.
bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  while (!name.empty()) {
    // With no dot left, `dot` is npos and substr yields the whole rest as the last label.
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::ranges::all_of(label, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        })) {
      return false;
    }
    if (dot == std::string_view::npos) break;
    // A single trailing dot passes: "vpn.example." gives "vpn", then "example", then an empty rest
    // that ends the loop. "a..b" fails, because its second label is empty.
    name = name.substr(dot + 1);
  }
  return true;
}

base::Error Invalid(std::string message) { return base::Error(std::move(message), base::ErrorKind::Invalid); }

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Local time, not UTC. localtime_r fills a buffer of the caller's own, which matters because lines
// are added from the worker and from Restore's calling thread.
std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("[{:02}:{:02}:{:02}]", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

std::string_view StateName(TunnelState state) {
  switch (state) {
    case TunnelState::kIdle:
      return "idle";
    case TunnelState::kConnecting:
      return "connecting";
    case TunnelState::kConnected:
      return "connected";
    case TunnelState::kDisconnecting:
      return "disconnecting";
    case TunnelState::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new state lacks a name.
  return "idle";
}

// The cut is made before escaping, so the result can be longer than 64 bytes. A value of 65 bytes
// shows its first 64 in quotes, with the dots after the closing quote.
std::string Quoted(std::string_view value) {
  if (value.size() <= kQuotedBytes) return fmt::format("{:?}", value);
  return fmt::format("{:?}...", value.substr(0, kQuotedBytes));
}

base::Status CheckServerAddress(std::string_view serverAddress) {
  if (serverAddress.size() > kMaxAddressBytes) {
    return std::unexpected(Invalid(fmt::format("server address is longer than {} bytes", kMaxAddressBytes)));
  }
  if (!IsIPv4(std::string(serverAddress)) && !IsHostName(serverAddress)) {
    return std::unexpected(
        Invalid(fmt::format("server address {} is not an IPv4 address or a host name", Quoted(serverAddress))));
  }
  return {};
}

base::Status CheckRequest(const ConnectRequest& request) {
  // The first field that fails decides the error: server address, then port, then client address.
  if (auto checked = CheckServerAddress(request.serverAddress); !checked) return checked;
  if (request.port < 1 || request.port > 65535) {
    return std::unexpected(Invalid(fmt::format("port {} is not in 1..65535", request.port)));
  }
  if (request.clientAddress.size() > kMaxAddressBytes) {
    return std::unexpected(Invalid(fmt::format("client address is longer than {} bytes", kMaxAddressBytes)));
  }
  // Unlike the server, the client address may not be a host name, and an empty one is refused here
  // too.
  if (!IsIPv4(request.clientAddress)) {
    return std::unexpected(
        Invalid(fmt::format("client address {} is not an IPv4 address", Quoted(request.clientAddress))));
  }
  return {};
}

// The three functions share ownership of one client, so it lives until the last copy of the
// TunnelClient is gone.
NewTunnelFunc NewTunnelFrom(NewClientFunc newClient) {
  return [newClient = std::move(newClient)](const ConnectRequest& request) {
    std::shared_ptr<client::KivroVPNClient> c =
        newClient(request.serverAddress, request.port, kVPNNetwork, request.clientAddress);
    // A TunnelClient with empty functions stands for "no client"; DoConnect turns it into a failed
    // state.
    if (!c) return TunnelClient{};
    return TunnelClient{
        .connect = [c] { return c->Connect(); },
        .disconnect = [c] { c->Disconnect(); },
        .stats = [c] { return c->GetStats(); },
    };
  };
}

NewTunnelFunc DefaultNewTunnel() {
  return NewTunnelFrom([](const std::string& serverAddr, int64_t serverPort, const std::string& vpnNetwork,
                          const std::string& clientIP) {
    return client::NewKivroVPNClient(serverAddr, serverPort, vpnNetwork, clientIP);
  });
}

// The worker starts in the initializer list, but it touches the state only through jobs, and none
// can be posted before the constructor returns.
TunnelService::TunnelService(ServiceSettings settings)
    : settings_(std::move(settings)), worker_([this](std::stop_token stop) { Run(stop); }) {
  state_.sinceUnix = NowUnix();
}

// The join comes after this body, when `worker_` is destroyed as the first of the members.
TunnelService::~TunnelService() {
  worker_.request_stop();
  jobsChanged_.notify_all();
}

void TunnelService::SetListeners(StateListener onState, ActivityListener onActivity) {
  std::lock_guard lock(mu_);
  onState_ = std::move(onState);
  onActivity_ = std::move(onActivity);
}

void TunnelService::Post(Job job) {
  {
    std::lock_guard lock(jobsMu_);
    jobs_.push_back(std::move(job));
  }
  // The worker and Drain wait on the same condition variable, so waking just one thread could pick
  // Drain and leave the job lying.
  jobsChanged_.notify_all();
}

void TunnelService::Run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobsMu_);
      // Once a stop is requested, this wait returns whether jobs are left, so jobs already queued
      // still run before the thread ends.
      if (!jobsChanged_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Set under the same lock as the pop; otherwise Drain could see an empty queue and an idle
      // worker just before the job starts.
      busy_ = true;
    }
    // Runs without `jobsMu_`, so a job may post further jobs and callers are not held up by a slow
    // one.
    job();
    {
      std::lock_guard lock(jobsMu_);
      busy_ = false;
    }
    jobsChanged_.notify_all();
  }
}

// Not for use inside a job or a listener called from one: `busy_` stays true until that job
// returns, so the wait would never end.
void TunnelService::Drain() {
  std::unique_lock lock(jobsMu_);
  jobsChanged_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void TunnelService::SetState(TunnelState state, std::string clientAddress, std::string error) {
  StateView view;
  StateListener listener;
  {
    std::lock_guard lock(mu_);
    // Carries the connection count over; only Connect raises it.
    state_ = StateView{state, std::move(clientAddress), NowUnix(), std::move(error), state_.connection};
    view = state_;
    listener = onState_;
  }
  // Called on a copy after the lock is released, because `mu_` is not recursive and a listener
  // that calls State() would block itself.
  if (listener) listener(view);
}

void TunnelService::AddActivity(std::string_view message) {
  std::string line = fmt::format("{} {}", Stamp(), message);
  ActivityListener listener;
  {
    std::lock_guard lock(mu_);
    // Added first, trimmed after: with a limit of 200, the 201st line pushes out the oldest. With
    // a limit of 0 nothing is kept, yet the listener still gets the line.
    activity_.push_back(line);
    while (activity_.size() > settings_.activityLines) activity_.pop_front();
    listener = onActivity_;
  }
  if (listener) listener(line);
}

base::Status TunnelService::Connect(const ConnectRequest& request) {
  if (auto checked = CheckRequest(request); !checked) return checked;
  StateView view;
  {
    std::lock_guard lock(mu_);
    // Leaves idle and failed as the states a connect may start from, so a failed attempt can be
    // retried without a disconnect.
    if (state_.state == TunnelState::kConnecting || state_.state == TunnelState::kConnected ||
        state_.state == TunnelState::kDisconnecting) {
      return std::unexpected(
          base::Error(fmt::format("the tunnel is {}", StateName(state_.state)), base::ErrorKind::Busy));
    }
    // Taken now, so that a second connect right behind this one is refused.
    state_ = StateView{TunnelState::kConnecting, request.clientAddress, NowUnix(), "", state_.connection + 1};
    // The job reports this copy instead of reading `state_` again, so the listener sees this
    // connect's own start time and number.
    view = state_;
  }
  Post([this, request, view] {
    StateListener listener;
    {
      std::lock_guard lock(mu_);
      listener = onState_;
    }
    if (listener) listener(view);
    DoConnect(request);
  });
  return {};
}

void TunnelService::DoConnect(const ConnectRequest& request) {
  Remember(request);
  AddActivity("Initializing KivroVPN Protocol...");
  auto c = std::make_shared<TunnelClient>(settings_.newTunnel(request));
  base::Status connected = c->connect ? c->connect() : base::Fail("no client");
  if (!connected) {
    AddActivity("Error: " + connected.error().message());
    SetState(TunnelState::kFailed, "", connected.error().message());
    return;
  }
  {
    // The client is published only after it connected. Until then GetStats gives zeros, and a
    // client that failed is dropped when this function returns.
    std::lock_guard lock(mu_);
    client_ = c;
  }
  AddActivity("Tunnel established at 10.9.0.x");
  SetState(TunnelState::kConnected, request.clientAddress, "");
}

// Accepted in any state. During a connect it waits in the queue until that attempt has ended, and
// only then takes the tunnel down.
base::Status TunnelService::Disconnect() {
  Post([this] { DoDisconnect(true); });
  return {};
}

void TunnelService::Shutdown() {
  Post([this] {
    DoDisconnect(false);
    bool panel;
    {
      std::lock_guard lock(mu_);
      panel = panel_;
    }
    // Calls DoPanel directly, not SetPanelKillSwitch, because the latter would also remove the
    // panel's record.
    if (panel) (void)DoPanel(false, "");  // its error is an activity line already
  });
  Drain();
}

void TunnelService::DoDisconnect(bool userAsked) {
  if (userAsked) Remember(std::nullopt);
  std::shared_ptr<TunnelClient> c;
  TunnelState was;
  std::string address;
  {
    std::lock_guard lock(mu_);
    was = state_.state;
    address = state_.clientAddress;
    // Moving the client out under the lock makes GetStats return zeros from here on, and a second
    // disconnect finds nothing to stop.
    c = std::move(client_);
  }
  // An idle tunnel causes no state change. A failed one has no client either, but goes on to idle
  // below, which clears its error text.
  if (was == TunnelState::kIdle) return;
  if (c) {
    SetState(TunnelState::kDisconnecting, address, "");
    // Disconnect reports nothing of its own: its log lines say what happened.
    if (c->disconnect) c->disconnect();
    AddActivity("Shutdown complete.");
  }
  SetState(TunnelState::kIdle, "", "");
}

base::Status TunnelService::SetPanelKillSwitch(bool on, const std::string& serverAddress,
                                               std::function<void(base::Status)> done) {
  // The address matters only for switching on; for off it is neither checked nor used.
  if (on) {
    if (auto checked = CheckServerAddress(serverAddress); !checked) return checked;
  }
  Post([this, on, serverAddress, done = std::move(done)] {
    base::Status status = DoPanel(on, serverAddress);
    // The record follows the outcome: if the firewall step fails, the earlier record stays.
    if (status) RememberPanel(on ? std::optional(serverAddress) : std::nullopt);
    if (done) done(std::move(status));
  });
  return {};
}

// Must not be called on the worker, from a listener or a `done`: the job it waits for could not
// start.
base::Status TunnelService::SetPanelKillSwitch(bool on, const std::string& serverAddress) {
  // Shared with the job: the worker may still be inside set_value when this
  // thread, woken by it, returns.
  auto outcome = std::make_shared<std::promise<base::Status>>();
  auto result = outcome->get_future();
  if (auto taken =
          SetPanelKillSwitch(on, serverAddress, [outcome](base::Status st) { outcome->set_value(std::move(st)); });
      !taken) {
    // Return before the wait: a refused call posts no job, so the promise would never be set.
    return taken;
  }
  return result.get();
}

// The settings tab's host tools, whose notes also become activity lines.
firewall::Host TunnelService::PanelHost() {
  firewall::Host host = settings_.panelHost;
  // The capture takes the original note before the assignment replaces it, so the new function
  // calls the old one and not itself.
  host.note = [this, note = host.note](std::string_view line) {
    if (note) note(line);
    AddActivity(line);
  };
  return host;
}

base::Status TunnelService::DoPanel(bool on, const std::string& serverAddress) {
  const firewall::Host host = PanelHost();
  base::Status status = on ? firewall::EnablePanelKillSwitch(settings_.tunnelInterface, serverAddress, host)
                           : firewall::DisablePanelKillSwitch(host);
  if (status) {
    {
      // Only a success changes the flag; after an error it keeps its last value. The lock is not
      // held during the firewall call, whose notes reach AddActivity and take `mu_` themselves.
      std::lock_guard lock(mu_);
      panel_ = on;
    }
    AddActivity(on ? "\U0001F512 Kill-switch ENGAGED" : "\U0001F513 Kill-switch DISENGAGED");
  } else {
    AddActivity("Error: " + status.error().message());
  }
  return status;
}

bool TunnelService::PanelKillSwitch() const {
  std::lock_guard lock(mu_);
  return panel_;
}

StateView TunnelService::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::pair<int64_t, int64_t> TunnelService::GetStats() const {
  std::shared_ptr<TunnelClient> c;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the client alive if a disconnect drops it meanwhile, and lets the counters be
    // read without holding `mu_`.
    c = client_;
  }
  if (!c || !c->stats) return {0, 0};
  return c->stats();
}

std::vector<std::string> TunnelService::Activity() const {
  std::lock_guard lock(mu_);
  return {activity_.begin(), activity_.end()};
}

// One record per network namespace: services of several namespaces (tests,
// the demo) share the folder.
std::string TunnelService::RecordPath(std::string_view what) const {
  auto id = firewall::NamespaceId();
  return fmt::format("{}/{}-{}", settings_.stateFolder, what, id ? *id : std::string("netns-unknown"));
}

// "<server address>\n" while the user wants the settings tab's switch on.
void TunnelService::RememberPanel(const std::optional<std::string>& serverAddress) {
  if (settings_.stateFolder.empty()) return;
  // If the folder check fails, nothing is written or removed; the error becomes an activity line
  // and the switch itself is not touched.
  base::Status st = host::CheckPrivateFolder(settings_.stateFolder);
  if (st)
    st = serverAddress ? firewall::WritePrivateFile(RecordPath("panel"), *serverAddress + "\n")
                       : firewall::RemoveFile(RecordPath("panel"));
  if (!st) AddActivity("Error: " + st.error().message());
}

// On the worker. A lock that a killed service left stays as it stands and
// becomes this run's; a switch that was let go at a stop goes back on.
void TunnelService::RestorePanel() {
  const firewall::Host host = PanelHost();
  // Three outcomes: an error is logged and the record is still tried, true means a lock was taken
  // over and the record is not needed, false moves on to the record.
  auto adopted = firewall::AdoptPanelKillSwitch(host);
  if (!adopted) {
    AddActivity("Error: " + adopted.error().message());
  } else if (*adopted) {
    {
      std::lock_guard lock(mu_);
      panel_ = true;
    }
    AddActivity("The settings tab's kill switch held while the service was down; it stays on");
    return;
  }
  std::ifstream in(RecordPath("panel"));
  std::string server;
  if (!in || !std::getline(in, server)) return;
  // The record is checked again as a caller's address would be, since it goes into the firewall
  // rules.
  if (!IsIPv4(server) && !IsHostName(server)) {
    AddActivity("Error: the kept kill switch record is not readable; the switch stays off");
    RememberPanel(std::nullopt);
    return;
  }
  // DoPanel alone is enough here, as the record already says what is wanted.
  AddActivity("Putting back the settings tab's kill switch that was on before the service stopped");
  (void)DoPanel(true, server);
}

// The record holds the three fields and nothing secret: "<server> <port>
// <client>\n". Written before the connect starts and removed before the
// disconnect, so a service that dies in between knows what was asked last.
void TunnelService::Remember(const std::optional<ConnectRequest>& request) {
  if (settings_.stateFolder.empty()) return;
  base::Status st = host::CheckPrivateFolder(settings_.stateFolder);
  if (st)
    st = request ? firewall::WritePrivateFile(RecordPath(), fmt::format("{} {} {}\n", request->serverAddress,
                                                                        request->port, request->clientAddress))
                 : firewall::RemoveFile(RecordPath());
  if (!st) AddActivity("Error: " + st.error().message());
}

void TunnelService::Restore() {
  if (settings_.stateFolder.empty()) return;
  // Only a folder that is root's alone is read: whoever can write it could
  // point the tunnel anywhere.
  if (auto safe = host::CheckPrivateFolder(settings_.stateFolder); !safe) {
    AddActivity("Error: " + safe.error().message());
    return;
  }
  // Queued before Connect's job below, so the kill switch is dealt with before the tunnel starts
  // to connect.
  Post([this] { RestorePanel(); });
  std::ifstream in(RecordPath());
  if (!in) return;
  ConnectRequest request;
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line);
  if (!(fields >> request.serverAddress >> request.port >> request.clientAddress) || !CheckRequest(request)) {
    AddActivity("Error: the kept tunnel record is not readable; the tunnel stays down");
    // Removed, so that the next start does not stumble over the same record.
    Remember(std::nullopt);
    return;
  }
  AddActivity("Bringing back the tunnel that was up before the service stopped");
  // Goes through the public call, so a restored tunnel gets the same checks, state changes and
  // record as one a user asks for.
  if (auto st = Connect(request); !st) AddActivity("Error: " + st.error().message());
}

}  // namespace service
