// Bring-up cost of the tunnel kill switch: EnableKillSwitch with the host's
// real iptables tools, how long it takes and how many processes it starts.
// It runs only inside a network namespace of its own (unshare, made when the
// program starts and gone when it ends), never on the host's own tables, and
// keeps its records in a temporary folder. Needs root; skips otherwise.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/command.h"
#include "firewall/killswitch_linux.h"

namespace {

// Whether this thread (the one benchmarks run on) is in a namespace of its
// own; children it starts inherit it.
bool InOwnNamespace() {
  static const bool ok = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
  return ok;
}

void KillSwitchEnable(benchmark::State& state) {
  if (!InOwnNamespace()) {
    state.SkipWithError("needs root and a network namespace of its own");
    return;
  }
  if (!base::RunCommand({"iptables", "-V"}, base::Output::Discard).status) {
    state.SkipWithError("no iptables");
    return;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "kivro-bringup-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::atomic<long> processes{0};
  const base::CommandRunner real = base::HostRunner();
  firewall::Host host{
      .runner =
          [&](const std::vector<std::string>& argv, base::Output output) {
            processes.fetch_add(1, std::memory_order_relaxed);
            return real(argv, output);
          },
      .saveFolder = dir + "/run",
      .hasIPv6 = [] { return true; },
      .note = [](std::string_view) {},
  };
  long enableProcesses = 0;
  for (auto _ : state) {
    const long before = processes.load();
    auto on = firewall::EnableKillSwitch("kivro0", "198.18.7.1", 51820, host);
    enableProcesses += processes.load() - before;
    state.PauseTiming();
    if (!on) state.SkipWithError(on.error().message().c_str());
    if (auto off = firewall::DisableKillSwitch(host); !off) state.SkipWithError(off.error().message().c_str());
    state.ResumeTiming();
  }
  state.counters["processes"] =
      static_cast<double>(enableProcesses) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(KillSwitchEnable)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
