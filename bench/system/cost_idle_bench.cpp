// What the running hub program costs while it waits: its resident memory
// and its processor time (all threads, as the system counts them) over a
// measured window, with the simulated GRBL controller connected (left in
// the alarm it greets with) and nobody polling, then with 32 clients that
// each ask for the status every 50 ms, as pendants and browser pages do.
// One iteration is one window; the figures are counters: resident MiB at
// the window's end, and the processor time in percent of one core.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cost_device.hpp"
#include "cost_process_usage.hpp"
#include "hub/loopback_clients.hpp"
#include "smoke.hpp"

namespace vemro::system_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollPeriod = 50ms;
// The hub settles after its start (files read, controller greeted and
// asked for its settings) before the window opens.
const auto kSettle = vemro::bench::sized<std::chrono::milliseconds>(2s, 200ms);
const auto kWindow = vemro::bench::sized<std::chrono::milliseconds>(10s, 500ms);

void BM_IdleHubOnTheSimulatedController(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  hub::testing::RunningHub hub({"--virtuelle"}, {"LANG=en_US.UTF-8", "COMPUTERNAME=atelier"});
  const Device device(hub, "bench-idle");
  const pid_t pid = child_named("vemro-hub");
  const bool connected = hub.started() && device.status_until([](const nlohmann::json& s) {
    return s.is_object() && s["link"] == "connected" && s["state"].is_string();
  });
  if (!connected || pid < 0) {
    state.SkipWithError("the hub did not reach its simulated controller");
    return;
  }
  std::this_thread::sleep_for(kSettle);

  const platform::SocketAddress address = platform::SocketAddress::loopback_v4(hub.port());
  const std::string poll_request =
      "GET /hub/v1/status HTTP/1.1\r\nHost: hub\r\nAuthorization: " + hub.bearer() + "\r\n\r\n";
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> polls{0};
  std::atomic<std::int64_t> failed_polls{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < clients; ++i) {
    pollers.emplace_back([&, i] {
      // Spread over the period, as independent clients are.
      auto next = Clock::now() + kPollPeriod * i / clients;
      while (!done) {
        std::this_thread::sleep_until(next);
        next += kPollPeriod;
        (hub::bench::one_request(address, poll_request) < 0 ? failed_polls : polls).fetch_add(1);
      }
    });
  }

  double resident_mib = 0;
  double cpu_percent = 0;
  for (auto _ : state) {
    const auto before = process_usage(pid);
    const auto started = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto after = process_usage(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!before || !after) {
      state.SkipWithError("the hub's usage could not be read");
      break;
    }
    state.SetIterationTime(seconds);
    resident_mib = after->resident_mib;
    cpu_percent = (after->cpu_seconds - before->cpu_seconds) / seconds * 100;
  }
  done = true;
  for (auto& poller : pollers) poller.join();

  state.counters["resident_MiB"] = resident_mib;
  state.counters["cpu_percent"] = cpu_percent;
  state.counters["polls"] = static_cast<double>(polls.load());
  state.counters["failed_polls"] = static_cast<double>(failed_polls.load());
}

BENCHMARK(BM_IdleHubOnTheSimulatedController)
    ->ArgName("clients")
    ->Arg(0)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace vemro::system_bench
