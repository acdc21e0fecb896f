// GET /hub/v1/status from 32 clients at once on loopback while a job
// streams on the simulated GRBL controller, the main loop storing the
// machine's state every 50 ms: requests per second, and the latency of one
// request (connect to end of answer) at the median and the 99th percentile.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hub/api_handlers.hpp"
#include "hub/http_server.hpp"
#include "hub/hub_state.hpp"
#include "hub/supervision_loop.hpp"
#include "link/link.hpp"
#include "platform/tcp_stream.hpp"

namespace vemro::hub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr int kRequestsPerClient = 200;
constexpr int kJobLines = 20000;

// One request on a new connection; its latency in milliseconds, or a
// negative value when it failed.
double one_request(const platform::SocketAddress& address, const std::string& request) {
  const auto start = Clock::now();
  auto stream = platform::TcpStream::connect(address, 5000);
  if (!stream || !stream->write_all(request)) return -1;
  std::uint8_t buffer[8192];
  std::size_t received = 0;
  for (;;) {
    auto got = stream->read(buffer);
    if (!got) return -1;
    if (*got == 0) break;
    received += *got;
  }
  if (received == 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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
  return link
      .call<int>([&gcode](link::Session& session) -> std::expected<int, link::LinkError> {
        const auto prompt = session.machine().ask_confirmation(machine::ConfirmAction::StartJob);
        auto job = session.start_job(link::JobStartRequest{
            "bench.nc", gcode, prompt.token, machine::ConfirmAction::StartJob, {}, std::nullopt, {}});
        if (!job) return std::unexpected(link::LinkError::refused(job.error()));
        return 0;
      })
      .has_value();
}

bool job_streams(HubState& state) {
  const nlohmann::json job = service::status(state, "bench")["job"];
  return job.is_object() && job["acked"].get<std::uint64_t>() > 0;
}

void BM_StatusFrom32ClientsWhileAJobStreams(benchmark::State& state) {
  auto hub = std::make_shared<HubState>("Vemro Link", "Vemro Link", true, 42);
  auto server = http_server::start(platform::SocketAddress::loopback_v4(0), hub);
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
  const std::string request =
      "GET /hub/v1/status HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer " + hub->pairing_code() + "\r\n\r\n";
  std::vector<double> latencies;
  std::int64_t failures = 0;
  bool streamed_throughout = true;
  for (auto _ : state) {
    std::vector<std::vector<double>> per_client(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        per_client[c].reserve(kRequestsPerClient);
        for (int r = 0; r < kRequestsPerClient; ++r) per_client[c].push_back(one_request(address, request));
      });
    }
    for (auto& client : clients) client.join();
    streamed_throughout = streamed_throughout && job_streams(*hub);
    for (const auto& list : per_client) {
      for (const double latency : list) {
        if (latency < 0) {
          ++failures;
        } else {
          latencies.push_back(latency);
        }
      }
    }
  }
  stop = true;
  main_loop.join();
  if (!streamed_throughout) state.SkipWithError("the job did not stream throughout");

  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
  };
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p99_ms"] = percentile(0.99);
  state.counters["failed"] = static_cast<double>(failures);
}

BENCHMARK(BM_StatusFrom32ClientsWhileAJobStreams)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vemro::hub
