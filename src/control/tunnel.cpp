#include "control/tunnel.h"

namespace control {

Tunnel LocalTunnel(std::shared_ptr<service::TunnelService> service) {
  return Tunnel{
      .connect = [service](const service::ConnectRequest& request, Done done) { done(service->Connect(request)); },
      .disconnect = [service](Done done) { done(service->Disconnect()); },
      .setPanelKillSwitch = [service](bool on, const std::string& serverAddress,
                                      Done done) { done(service->SetPanelKillSwitch(on, serverAddress)); },
      .state = [service] { return service->State(); },
      .stats = [service] { return service->GetStats(); },
      .activity = [service] { return service->Activity(); },
      .panelKillSwitch = [service] { return service->PanelKillSwitch(); },
      .listen =
          [service](service::TunnelService::StateListener onState,
                    service::TunnelService::ActivityListener onActivity) {
            service->SetListeners(std::move(onState), std::move(onActivity));
          },
  };
}

}  // namespace control
