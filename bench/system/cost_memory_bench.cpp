// The resident memory of the running hub program while jobs come and go
// under load: jobs of 100,000 lines, each submitted, started and stopped
// (POST /hub/v1/stop once it streams) on the simulated controller at a
// thousand times real time, while 32 devices poll the status every 100 ms.
// Each request thread of the hub receives some of the bodies: the figure
// shows whether what they freed went back to the system or stays in the
// allocator's pools. The counters: resident MiB after the 5th job and
// after the last, and the growth between them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "cost_device.hpp"
#include "cost_process_usage.hpp"
#include "cost_status_pollers.hpp"
#include "smoke.hpp"

namespace vemro::system_bench {
namespace {

using namespace std::chrono_literals;

const int kJobs = vemro::bench::sized(30, 3);
const int kJobLines = vemro::bench::sized(100'000, 2'000);
const int kPollers = vemro::bench::sized(32, 4);
constexpr auto kPollPeriod = 100ms;
// The figure the growth is measured from, as in the report that asked
// for this measure.
constexpr int kEarlyJob = 5;

std::string job_body() {
  std::string gcode = "G21 G90 G1 F6000\n";
  gcode.reserve(static_cast<std::size_t>(kJobLines) * 12);
  for (int i = 1; i < kJobLines; ++i) gcode += i % 2 ? "X0.5 Y0.25\n" : "X0 Y0\n";
  return nlohmann::json{{"file", "memoire.nc"}, {"gcode", gcode}}.dump();
}

void BM_ResidentMemoryAcrossJobs(benchmark::State& state) {
  hub::testing::RunningHub hub({"--virtuelle", "--vitesse-virtuelle", "1000"}, kHubEnvironment);
  const Device device(hub, "bench-memory");
  if (!hub.started() || !device.make_idle()) {
    state.SkipWithError("the hub did not reach its simulated controller");
    return;
  }
  StatusPollers pollers(hub.port(), hub.bearer(), kPollers, kPollPeriod);
  const std::string body = job_body();

  double early_mib = 0;
  double last_mib = 0;
  for (auto _ : state) {
    for (int job = 1; job <= kJobs; ++job) {
      if (const auto failure = device.start_streaming(body)) return state.SkipWithError(failure->c_str());
      if (device.send("POST", "/hub/v1/stop").status != 200) return state.SkipWithError("the stop was refused");
      if (!device.reached(Device::job_ended)) return state.SkipWithError("the job did not end after the stop");
      const auto usage = process_usage(hub.pid());
      if (!usage) return state.SkipWithError("the hub's usage could not be read");
      if (job == std::min(kEarlyJob, kJobs)) early_mib = usage->resident_mib;
      last_mib = usage->resident_mib;
    }
  }
  pollers.stop();

  state.counters["jobs"] = kJobs;
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["resident_early_MiB"] = early_mib;
  state.counters["resident_last_MiB"] = last_mib;
  state.counters["growth_MiB"] = last_mib - early_mib;
  state.counters["polls"] = static_cast<double>(pollers.answered());
  state.counters["failed_polls"] = static_cast<double>(pollers.failed());
}

BENCHMARK(BM_ResidentMemoryAcrossJobs)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace vemro::system_bench
