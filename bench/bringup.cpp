// Bring-up cost of the tunnel kill switch: EnableKillSwitch with the host's
// real iptables tools, how long it takes and how many processes it starts,
// beside its IPv4 commands alone.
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

// The floor under the switch: the eleven IPv4 commands of the lock alone,
// one after the other, with nothing saved or recorded and no IPv6. Three of
// them change a chain's policy, and each of those, as it exits, waits in the
// kernel for the filter table's deferred clean-up (a grace period, taken
// under the table's commit lock, so running the families side by side does
// not overlap the waits); that wait, not starting the processes, sets the
// figure.
void KillSwitchVectorsAlone(benchmark::State& state) {
  if (!InOwnNamespace()) {
    state.SkipWithError("needs root and a network namespace of its own");
    return;
  }
  const base::CommandRunner runner = base::HostRunner();
  const auto lock = firewall::EnableKillSwitchCommands(firewall::Family::kIPv4, "kivro0", "198.18.7.1", 51820);
  const auto open = firewall::DisableKillSwitchCommands(firewall::Family::kIPv4);
  for (auto _ : state) {
    auto on = firewall::RunAll(lock, runner);
    state.PauseTiming();
    if (!on) state.SkipWithError(on.error().message().c_str());
    if (auto off = firewall::RunAll(open, runner); !off) state.SkipWithError(off.error().message().c_str());
    state.ResumeTiming();
  }
  state.counters["processes"] = static_cast<double>(lock.size());
}
BENCHMARK(KillSwitchVectorsAlone)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
