// One job of 10,000 lines queued and started 100 times in a row through the
// client command handler, on the simulated GRBL controller at full speed
// with the main loop storing the machine's state every 50 ms: jobs per
// second, whether every one finished, and the resident memory after the
// first and the last job with the process's peak.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "hub/supervision_loop.hpp"
#include "smoke.hpp"

namespace vemro::hub {
namespace {

using http_server::HttpAnswer;
using http_server::HttpRequest;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const int kJobs = vemro::bench::sized(100, 2);
const int kJobLines = vemro::bench::sized(10000, 200);
constexpr double kMiB = 1024.0 * 1024.0;

std::string job_text() {
  std::string text = "G21 G90 G1 F2000\n";
  for (int i = 1; i < kJobLines; ++i) text += i % 2 ? "X10 Y5\n" : "X0 Y0\n";
  return text;
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMiB;
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / kMiB;
}

// Polls the status until `done` holds, at most `limit`.
template <class Done>
bool wait_for(HubState& hub, Done done, std::chrono::seconds limit) {
  const auto by = Clock::now() + limit;
  while (!done(service::status(hub, "bench"))) {
    if (Clock::now() > by) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The queue entry's state once it has left "running" (or "waiting").
std::string end_state(HubState& hub, std::uint64_t id) {
  std::string state;
  wait_for(
      hub,
      [&](const nlohmann::json& status) {
        for (const auto& entry : status["hub"]["queue"]) {
          if (entry["id"] == id) state = entry["state"];
        }
        return state != "running" && state != "waiting";
      },
      60s);
  return state;
}

void BM_SameJobHundredTimes(benchmark::State& state) {
  auto hub = std::make_shared<HubState>("Vemro Link", "Vemro Link", true, 42);
  std::atomic<bool> stop{false};
  std::thread main_loop([&] {
    supervision::run_loop(*hub, VirtualTarget{0}, profiles::DeviceProfile::builtin_3018(), {}, stop,
                          [](std::string_view) {});
  });
  const ClientIdentity client{"bench", "bench", "127.0.0.1"};
  const auto finish = [&](const char* error) {
    stop = true;
    main_loop.join();
    if (error) state.SkipWithError(error);
  };
  if (!wait_for(
          *hub, [](const nlohmann::json& s) { return s["link"] == "connected" && s["state"].is_string(); }, 10s)) {
    return finish("no link");
  }
  (void)service::call(*hub, client, "unlock", nlohmann::json::object());
  if (!wait_for(
          *hub, [](const nlohmann::json& s) { return s["state"] == "idle"; }, 10s))
    return finish("not idle");

  const std::string gcode = job_text();
  int finished = 0;
  double after_first = 0;
  for (auto _ : state) {
    for (int i = 0; i < kJobs; ++i) {
      const HttpAnswer asked = service::call(*hub, client, "ask", nlohmann::json{{"action", "start_job"}});
      const auto number = nlohmann::json::parse(asked.body)["result"]["id"].get<std::uint64_t>();
      const HttpAnswer started = service::call(
          *hub, client, "start_job", nlohmann::json{{"file", "bench.nc"}, {"gcode", gcode}, {"confirmation", number}});
      if (started.status != 200) break;
      const auto id = nlohmann::json::parse(started.body)["id"].get<std::uint64_t>();
      if (end_state(*hub, id) != "finished") break;
      // The next start needs the owner gone and the machine idle again.
      if (!wait_for(
              *hub, [](const nlohmann::json& s) { return s["hub"]["owner"].is_null() && s["job"].is_null(); }, 10s)) {
        break;
      }
      ++finished;
      if (i == 0) after_first = resident_mib();
    }
  }
  state.counters["jobs_finished"] = finished;
  state.counters["jobs_per_s"] = benchmark::Counter(finished, benchmark::Counter::kIsRate);
  state.counters["rss_after_first_MiB"] = after_first;
  state.counters["rss_after_last_MiB"] = resident_mib();
  state.counters["peak_rss_MiB"] = peak_mib();
  finish(finished == kJobs ? nullptr : "a job did not finish");
}

BENCHMARK(BM_SameJobHundredTimes)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace vemro::hub
