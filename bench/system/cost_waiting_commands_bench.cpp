// What many paired addresses that keep a machine command waiting cost the
// other devices of the running hub: its simulated controller busy on a
// long dwell, 256 addresses each keep one console line waiting for room in
// the controller's buffer (sent again as soon as it is answered, "not
// sent" after 5 s), while another device's pause and status are timed
// every 100 ms for 20 s; then paired STOPs from a third address. The
// counters: the 99th percentile and the worst of each in milliseconds,
// the requests of that device left unanswered (10 s), and how many of the
// crowd's commands were answered before the STOPs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cost_device.hpp"
#include "hub/raw_client.hpp"
#include "platform/descriptor_limit.hpp"
#include "smoke.hpp"

namespace vemro::system_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// The 99th percentile and the worst, as counters named after `name`.
void report_latencies(benchmark::State& state, std::vector<double> latencies, const std::string& name) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters[name + "_p99_ms"] = latencies[static_cast<std::size_t>(0.99 * (latencies.size() - 1))];
  state.counters[name + "_max_ms"] = latencies.back();
}

void BM_CommandsWaitingBehindADwell(benchmark::State& state) {
  (void)platform::raise_descriptor_limit();
  hub::testing::RunningHub hub({"--virtuelle"}, kHubEnvironment);
  if (!hub.started()) return state.SkipWithError("the hub did not start");
  const int addresses = vemro::bench::sized(256, 8);
  const auto duration = vemro::bench::sized<std::chrono::milliseconds>(20s, 1s);
  const Device owner(hub, "bench-dwell");
  if (!owner.make_idle()) return state.SkipWithError("the controller is not idle");
  if (owner.call("command", {{"line", "G4 P100000"}}).status != 200) return state.SkipWithError("no dwell");
  hub::testing::PairedDevice other(hub, "bench-other");
  other.connect_from("127.0.0.3");
  const std::string stop = hub::testing::request_text("POST", "/hub/v1/stop", {{"Authorization", hub.bearer()}});
  std::vector<double> pauses, statuses, stops;
  int unanswered = 0;
  std::atomic<long> crowd_answered{0};
  long answered_before_stops = 0;
  for (auto _ : state) {
    std::atomic<bool> on{true};
    std::vector<std::thread> crowd;
    for (int i = 0; i < addresses; ++i) {
      crowd.emplace_back([&, i] {
        const std::string from = "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200);
        const std::string line = hub::testing::request_text(
            "POST", "/hub/v1/call", {{"Authorization", hub.bearer()}, {"X-Vemro-Device", "crowd-" + std::to_string(i)}},
            R"({"op":"command","args":{"line":"G0 X1"}})");
        while (on.load()) {
          hub::testing::Client client(hub.port(), from.c_str());
          if (client.send(line) && hub::testing::parse_reply(client.read_all(60'000)).status != 0) {
            crowd_answered.fetch_add(1);
          }
        }
      });
    }
    std::this_thread::sleep_for(vemro::bench::sized<std::chrono::milliseconds>(1s, 200ms));
    for (const auto end = Clock::now() + duration; Clock::now() < end;) {
      const auto asked = Clock::now();
      unanswered += other.call("pause").status == 0 ? 1 : 0;
      const auto paused = Clock::now();
      unanswered += other.send("GET", "/hub/v1/status").status == 0 ? 1 : 0;
      pauses.push_back(Millis(paused - asked).count());
      statuses.push_back(Millis(Clock::now() - paused).count());
      std::this_thread::sleep_until(asked + 100ms);
    }
    answered_before_stops = crowd_answered.load();
    for (int i = 0; i < 4; ++i) {
      const auto asked = Clock::now();
      unanswered += hub::testing::round_trip(hub.port(), stop, "127.0.0.4").status == 0 ? 1 : 0;
      stops.push_back(Millis(Clock::now() - asked).count());
      std::this_thread::sleep_until(asked + 250ms);
    }
    on.store(false);
    for (auto& thread : crowd) thread.join();
  }
  state.counters["addresses"] = addresses;
  state.counters["crowd_answered"] = static_cast<double>(answered_before_stops);
  state.counters["unanswered"] = unanswered;
  report_latencies(state, pauses, "pause");
  report_latencies(state, statuses, "status");
  report_latencies(state, stops, "stop");
}

BENCHMARK(BM_CommandsWaitingBehindADwell)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace vemro::system_bench
