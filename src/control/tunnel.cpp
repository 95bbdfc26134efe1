/*
 * Fills a Tunnel's functions in two ways: over a TunnelService in this process, or with fixed
 * answers and a refusal when there is no tunnel. Each service-backed function holds its own
 * shared_ptr, so the service lives at least as long as any of them. Connect, disconnect and the
 * refusals call done on the caller's thread before they return.
 */
#include "control/tunnel.h"

#include "service/tunnel_service.h"

namespace control {

// service must not be null: the functions use it without checking.
Tunnel LocalTunnel(std::shared_ptr<service::TunnelService> service) {
  return Tunnel{
      .connect = [service](const service::ConnectRequest& request, Done done) { done(service->Connect(request)); },
      .disconnect = [service](Done done) { done(service->Disconnect()); },
      // The rules run on the service's worker, and `done` comes from there
      // once they ran: the window's thread never waits for the host.
      .setPanelKillSwitch =
          [service](bool on, const std::string& serverAddress, Done done) {
            // done is not moved into the call because it is needed again if the service refuses.
            // Only a refusal is reported from here, on the caller's thread.
            if (auto taken = service->SetPanelKillSwitch(on, serverAddress, done); !taken) done(std::move(taken));
          },
      .state = [service] { return service->State(); },
      .stats =
          [service] {
            const auto [sent, received] = service->GetStats();
            return Stats{.sent = sent, .received = received, .connection = service->State().connection};
          },
      .activity = [service] { return service->Activity(); },
      .panelKillSwitch = [service] { return service->PanelKillSwitch(); },
      .listen =
          [service](service::StateListener onState, service::ActivityListener onActivity) {
            service->SetListeners(std::move(onState), std::move(onActivity));
          },
  };
}

Tunnel InProcessTunnel() { return LocalTunnel(std::make_shared<service::TunnelService>(service::ServiceSettings{})); }

Tunnel UnavailableTunnel(const std::string& why) {
  // Takes just a Done, so it serves as disconnect unchanged; the other control calls drop their
  // arguments and forward to it.
  auto refuse = [why](Done done) { done(base::Fail(base::Error(why, base::ErrorKind::Unreachable))); };
  return Tunnel{
      .connect = [refuse](const service::ConnectRequest&, Done done) { refuse(std::move(done)); },
      .disconnect = refuse,
      .setPanelKillSwitch = [refuse](bool, const std::string&, Done done) { refuse(std::move(done)); },
      .state = [why] { return service::StateView{.state = service::TunnelState::kFailed, .error = why}; },
      .stats = [] { return Stats{}; },
      .activity = [] { return std::vector<std::string>{}; },
      .panelKillSwitch = [] { return false; },
      .listen = [](service::StateListener, service::ActivityListener) {},
  };
}

}  // namespace control
