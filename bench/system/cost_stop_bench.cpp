// The STOP of the running hub program, seen from the controller: the time
// from the moment a paired device starts its POST /hub/v1/stop to the
// moment the reset byte (0x18) reaches the controller, while 64 paired
// devices, each with a device id of its own, poll the status and a job
// streams: every status answer lists the 64 devices. The controller is the
// simulated GRBL served on loopback TCP (the hub reaches it with --reseau)
// a thousand times faster than real time, so that lines flow by the
// thousand per second. The devices poll back to back (poll_every_ms:0:
// every request thread of the hub taken, the stop served on the room kept
// for it), or each every 50 ms as pendants and browser pages do.
// Each iteration is one stop; the median and the 99th percentile are
// reported in milliseconds, with the time the stop's answer took.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cost_device.hpp"
#include "cost_served_grbl.hpp"
#include "cost_status_pollers.hpp"
#include "smoke.hpp"

namespace vemro::system_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kPollers = 64;
constexpr int kJobLines = 20'000;
// Simulated milliseconds per real one (the most the hub's own simulated
// machine allows): the job's short moves outlast each stop.
constexpr double kSpeedFactor = 1000;

std::string job_body() {
  std::string gcode = "G21 G90 G1 F6000\n";
  for (int i = 1; i < kJobLines; ++i) gcode += i % 2 ? "X0.5 Y0.25\n" : "X0 Y0\n";
  return json{{"file", "stop.nc"}, {"gcode", gcode}}.dump();
}

void report(benchmark::State& state, std::vector<double>& latencies, const char* name) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  state.counters[std::string(name) + "_p50_ms"] = at(0.50);
  state.counters[std::string(name) + "_p99_ms"] = at(0.99);
  state.counters[std::string(name) + "_max_ms"] = latencies.back();
}

void BM_StopToResetByteOfTheRunningHub(benchmark::State& state) {
  const std::chrono::milliseconds period(state.range(0));
  auto controller = ServedGrbl::start(kSpeedFactor);
  if (!controller) {
    state.SkipWithError("the simulated controller could not be served");
    return;
  }
  hub::testing::RunningHub hub({"--reseau", controller->address()}, kHubEnvironment);
  const Device device(hub, "bench-stop");
  if (!hub.started() || !device.make_idle()) {
    state.SkipWithError("the hub did not reach its controller");
    return;
  }

  StatusPollers pollers(hub.port(), hub.bearer(), kPollers, period, StatusPollers::Devices::EachItsOwn);

  const std::string body = job_body();
  std::vector<double> to_reset_ms;
  std::vector<double> answer_ms;
  for (auto _ : state) {
    if (const auto failure = device.start_streaming(body)) {
      state.SkipWithError(failure->c_str());
      break;
    }
    const auto asked = Clock::now();
    const auto answer = device.send("POST", "/hub/v1/stop");
    const auto answered = Clock::now();
    const auto reset = controller->reset_since(asked, 5s);
    if (answer.status != 200 || !reset) {
      state.SkipWithError("the stop did not reach the controller");
      break;
    }
    const double seconds = std::chrono::duration<double>(*reset - asked).count();
    state.SetIterationTime(seconds);
    to_reset_ms.push_back(seconds * 1000);
    answer_ms.push_back(std::chrono::duration<double, std::milli>(answered - asked).count());
    if (!device.reached(Device::job_ended)) {
      state.SkipWithError("the job did not end after the stop");
      break;
    }
  }
  pollers.stop();

  report(state, to_reset_ms, "reset");
  report(state, answer_ms, "answer");
  state.counters["polls"] = static_cast<double>(pollers.answered());
  state.counters["failed_polls"] = static_cast<double>(pollers.failed());
}

BENCHMARK(BM_StopToResetByteOfTheRunningHub)
    ->ArgName("poll_every_ms")
    ->Arg(0)
    ->Arg(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vemro::bench::sized(200, 3));

}  // namespace
}  // namespace vemro::system_bench
