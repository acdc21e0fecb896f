// What a large job costs the running hub program as it arrives: the peak
// of its resident memory while one paired device submits a job body of
// 64 MiB (POST /hub/v1/jobs, with the dry run on the simulated machine),
// measured from the resident memory just before, over the body's size.
// The body is received, its G-code decoded and the job queued: a hub that
// kept a copy of the text beside the body would show twice the body.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "cost_device.hpp"
#include "cost_process_usage.hpp"
#include "smoke.hpp"

namespace vemro::system_bench {
namespace {

const std::size_t kBodyBytes = vemro::bench::sized(std::size_t{64} << 20, std::size_t{1} << 20);

// Moves that stay on the simulated table, each line escaped as JSON
// writes it, up to the body's size.
std::string job_body() {
  std::string body = R"({"file":"grand.nc","gcode":"G21 G90\nG0 Z5\n)";
  body.reserve(kBodyBytes + 64);
  for (int i = 0; body.size() < kBodyBytes - 64; ++i) {
    body += i % 2 ? "G1 X12.5 Y8.25 F1500\\n" : "G1 X2.75 Y4.5 F1500\\n";
  }
  body += R"("})";
  return body;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

void BM_PeakOfALargeJobBody(benchmark::State& state) {
  hub::testing::RunningHub hub({"--virtuelle"}, kHubEnvironment);
  const Device device(hub, "bench-body");
  if (!hub.started() || !device.make_idle()) {
    state.SkipWithError("the hub did not reach its simulated controller");
    return;
  }
  const std::string body = job_body();
  double raise_mib = 0;
  for (auto _ : state) {
    const auto before = process_usage(hub.pid());
    if (!before || !reset_peak(hub.pid())) return state.SkipWithError("the hub's memory could not be read");
    const auto queued = device.send("POST", "/hub/v1/jobs", body);
    const auto after = process_usage(hub.pid());
    if (queued.status != 202 || !after) return state.SkipWithError(("the job was not queued: " + queued.body).c_str());
    raise_mib = after->peak_mib - before->resident_mib;
  }
  state.counters["body_MiB"] = mib(body.size());
  state.counters["peak_raise_MiB"] = raise_mib;
  state.counters["peak_raise_x_body"] = raise_mib / mib(body.size());
}

BENCHMARK(BM_PeakOfALargeJobBody)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vemro::system_bench
