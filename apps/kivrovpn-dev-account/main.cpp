// kivrovpn-dev-account: serves the development account service until SIGINT
// or SIGTERM. See dev_service.h for what it answers.
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/signals.h"
#include "devaccount/dev_service.h"
#include "flags.h"

// Exits with 2 for bad arguments, 1 when the service cannot start, and 0 after help or a stop
// signal.
int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto flags = cli::ParseDevAccountFlags(args);
  if (!flags) {
    std::fprintf(stderr, "%s\n%s", flags.error().message().c_str(), cli::DevAccountUsage(argv[0]).c_str());
    return 2;
  }
  if (flags->help) {
    std::fputs(cli::DevAccountUsage(argv[0]).c_str(), stdout);
    return 0;
  }

  // A new thread inherits the signal mask of its creator, so blocking later would leave earlier
  // threads open to the signals.
  base::BlockStopSignals();  // before any thread starts

  auto service = devaccount::Service::Start(std::move(flags->options));
  if (!service) {
    base::Logf("cannot start the account service: {}", service.error().message());
    base::FlushLog();
    return 1;
  }
  base::Logf("account service listening on {}", (*service)->baseUrl());

  base::WaitForStopSignal();
  base::Log("account service stopping");
  // Releases the service ahead of the flush, so that lines logged during its shutdown are written
  // too.
  service->reset();
  base::FlushLog();
  return 0;
}
