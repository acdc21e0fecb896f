// GET /hub/v1/status from 32 clients at once on loopback while a job
// streams on the simulated GRBL controller, the main loop storing the
// machine's state every 50 ms: requests per second, and the latency of one
// request (connect to end of answer) at the median and the 99th percentile.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/api_handlers.hpp"
#include "hub/router.hpp"
#include "server/http_server.hpp"
#include "hub/hub_state.hpp"
#include "hub/supervision_loop.hpp"
#include "link/link.hpp"
#include "loopback_clients.hpp"
#include "smoke.hpp"

namespace vemro::hub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
const int kRequestsPerClient = vemro::bench::sized(200, 10);
constexpr int kJobLines = 20000;

std::string job_text() {
  std::string text = "G21 G90 G1 F2000\n";
  for (int i = 1; i < kJobLines; ++i) text += i % 2 ? "X10 Y5\n" : "X0 Y0\n";
  return text;
}

// Unlocks the simulated controller (it starts in alarm), then starts the
// job on its session once the controller is idle.
bool start_job(HubState& hub, link::Link& link, const std::string& gcode) {
  const auto unlocked = link.call<int>([](link::Session& session) -> std::expected<int, link::LinkError> {
    if (auto sent = session.machine().send_command("$X"); !sent)
      return std::unexpected(link::LinkError::refused(sent.error()));
    return 0;
  });
  const auto idle_by = Clock::now() + 10s;
  while (unlocked && service::status(hub, "bench")["state"] != "idle" && Clock::now() < idle_by) {
    std::this_thread::sleep_for(10ms);
  }
  const auto prompt = link.ask_confirmation(machine::ConfirmAction::StartJob);
  return prompt && link.start_job(link::JobStartRequest{"bench.nc", gcode, prompt->token,
                                                        machine::ConfirmAction::StartJob, {}, std::nullopt, {}, {}});
}

bool job_streams(HubState& state) {
  const nlohmann::json job = service::status(state, "bench")["job"];
  return job.is_object() && job["acked"].get<std::uint64_t>() > 0;
}

void BM_StatusFrom32ClientsWhileAJobStreams(benchmark::State& state) {
  auto hub = std::make_shared<HubState>("Vemro Link", "Vemro Link", true, 42);
  auto server = http_server::start(platform::SocketAddress::loopback_v4(0), service::request_handler(hub));
  if (!server) {
    state.SkipWithError(server.error().text.c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::thread main_loop([&] {
    supervision::run_loop(*hub, VirtualTarget{1.0}, profiles::DeviceProfile::builtin_3018(), {}, stop,
                          [](std::string_view) {});
  });
  const auto ready_by = Clock::now() + 10s;
  while (service::status(*hub, "bench")["link"] != "connected" && Clock::now() < ready_by) {
    std::this_thread::sleep_for(10ms);
  }
  const auto link = hub->current_link();
  const std::string gcode = job_text();
  if (!link || !start_job(*hub, *link, gcode)) {
    stop = true;
    main_loop.join();
    state.SkipWithError("no job started");
    return;
  }
  while (!job_streams(*hub) && Clock::now() < ready_by + 10s) std::this_thread::sleep_for(10ms);

  const platform::SocketAddress address = (*server)->local_address();
  // One device id for every client: the hub keeps one paired device for
  // them, whatever address each comes from.
  const std::string request =
      "GET /hub/v1/status HTTP/1.1\r\nHost: hub\r\nX-Vemro-Device: bench\r\nAuthorization: Bearer " +
      hub->pairing_code() + "\r\n\r\n";
  bench::Latencies latencies;
  bool streamed_throughout = true;
  for (auto _ : state) {
    bench::one_round(address, request, kClients, kRequestsPerClient, latencies);
    streamed_throughout = streamed_throughout && job_streams(*hub);
  }
  stop = true;
  main_loop.join();
  if (!streamed_throughout) state.SkipWithError("the job did not stream throughout");
  bench::report(state, latencies);
}

BENCHMARK(BM_StatusFrom32ClientsWhileAJobStreams)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vemro::bench::sized(5, 1));

}  // namespace
}  // namespace vemro::hub
