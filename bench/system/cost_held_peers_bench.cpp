// What peers that hold their connections cost the running hub program:
// the growth of its resident memory while 300 of them ask for a 5 MB
// front-end file and never read it, and while 2,000 paired ones announce
// a job body of 1 MB and send 3 bytes of it; and the time its STOP takes
// meanwhile. The counters: resident MiB before, at the end of the hold,
// and after the peers closed; the worst STOP in milliseconds.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cost_device.hpp"
#include "cost_process_usage.hpp"
#include "hub/raw_client.hpp"
#include "smoke.hpp"

namespace vemro::system_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto kHold = vemro::bench::sized<std::chrono::milliseconds>(12s, 500ms);
const int kFileReaders = vemro::bench::sized(300, 10);
const int kStalledBodies = vemro::bench::sized(2'000, 20);
const std::size_t kFileBytes = vemro::bench::sized<std::size_t>(5'400'000, 200'000);

// Many clients need as many descriptors.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Opens the peers' connections (`count` of them, from as many loopback
// addresses as a crowd would use), each sending `request`, holds them for
// the hold while paired STOPs come from another address, then closes
// them. The resident memory before, at the end of the hold and after.
void measure(benchmark::State& state, const hub::testing::RunningHub& hub, int count, const std::string& request) {
  raise_descriptor_limit();
  const Device device(hub, "bench-stop");
  const std::string stop = hub::testing::request_text("POST", "/hub/v1/stop", {{"Authorization", hub.bearer()}});
  double before = 0;
  double held = 0;
  double after = 0;
  double worst_stop_ms = 0;
  for (auto _ : state) {
    const auto start = process_usage(hub.pid());
    if (!start) return state.SkipWithError("the hub's memory could not be read");
    before = start->resident_mib;
    {
      std::vector<std::unique_ptr<hub::testing::Client>> peers;
      for (int i = 0; i < count; ++i) {
        const std::string from = "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
        peers.push_back(std::make_unique<hub::testing::Client>(hub.port(), from.c_str()));
        peers.back()->send(request);
      }
      for (const auto end = Clock::now() + kHold; Clock::now() < end;) {
        const auto asked = Clock::now();
        const auto answer = hub::testing::round_trip(hub.port(), stop, "127.0.0.2");
        if (answer.status == 0) return state.SkipWithError("a STOP was closed unanswered");
        worst_stop_ms = std::max(worst_stop_ms, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        std::this_thread::sleep_for(250ms);
      }
      const auto end = process_usage(hub.pid());
      if (!end) return state.SkipWithError("the hub's memory could not be read");
      held = end->resident_mib;
    }
    std::this_thread::sleep_for(1s);
    const auto last = process_usage(hub.pid());
    if (!last) return state.SkipWithError("the hub's memory could not be read");
    after = last->resident_mib;
  }
  state.counters["peers"] = count;
  state.counters["resident_before_MiB"] = before;
  state.counters["resident_held_MiB"] = held;
  state.counters["resident_after_MiB"] = after;
  state.counters["growth_MiB"] = held - before;
  state.counters["worst_stop_ms"] = worst_stop_ms;
}

void BM_UnreadFrontEndFile(benchmark::State& state) {
  hub::testing::TempFolder studio;
  studio.write("index.html", "<p>studio</p>");
  studio.write("big.bin", std::string(kFileBytes, 'b'));
  hub::testing::RunningHub hub({"--studio", studio.path().string()}, kHubEnvironment);
  if (!hub.started()) return state.SkipWithError("the hub did not start");
  measure(state, hub, kFileReaders, hub::testing::request_text("GET", "/big.bin"));
}

void BM_StalledJobBodies(benchmark::State& state) {
  hub::testing::RunningHub hub({}, kHubEnvironment);
  if (!hub.started()) return state.SkipWithError("the hub did not start");
  const std::string head = "POST /hub/v1/jobs HTTP/1.1\r\nAuthorization: " + hub.bearer() +
                           "\r\nContent-Length: 1000000\r\n\r\n{\"g";
  measure(state, hub, kStalledBodies, head);
}

BENCHMARK(BM_UnreadFrontEndFile)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_StalledJobBodies)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace vemro::system_bench
