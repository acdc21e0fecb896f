// The time from Link::request_stop to the controller reset byte on the
// transport, while the session streams a job and 8 threads make calls. The
// controller is an instant fake GRBL over the in-memory transport, whose
// reads wait up to 5 ms like a serial port's. Each iteration's time is one
// stop's latency; the median and the 99th percentile are reported in ms.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_job.hpp"
#include "link/link.hpp"
#include "link/memory_transport.hpp"
#include "smoke.hpp"

namespace {

using namespace vemro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCallers = 8;
constexpr int kJobLines = 20000;

// Streaming: the job shows acknowledged lines.
bool streaming(link::Link& link) {
  return link
      .call<bool>([](link::Session& session) -> std::expected<bool, link::LinkError> {
        const auto& job = session.machine().job();
        return job && job->acked_lines > 50;
      })
      .value_or(false);
}

void BM_StopToResetByte(benchmark::State& state) {
  link::MemoryPeer peer(5ms);
  peer.set_responder(link::instant_grbl());
  const auto started = bench::start_link(peer.transport());
  if (!started) {
    state.SkipWithError("the link did not start");
    return;
  }
  link::Link& link = *started;
  const std::string gcode = bench::job_text(kJobLines);

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> calls{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      while (!done) {
        (void)link.call<int>([](link::Session& session) -> std::expected<int, link::LinkError> {
          return static_cast<int>(session.machine().status().state.kind);
        });
        calls.fetch_add(1);
      }
    });
  }

  std::vector<double> latencies_ms;
  for (auto _ : state) {
    // A job streams (after the previous stop's reset, once the controller
    // has greeted again).
    const auto deadline = Clock::now() + 10s;
    while (!bench::start_job(link, gcode) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    while (!streaming(link) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (Clock::now() >= deadline) {
      state.SkipWithError("no job streamed");
      break;
    }
    peer.take_received();

    const auto stop = Clock::now();
    (void)link.request_stop();
    peer.wait_received([](std::string_view bytes) { return bytes.find('\x18') != std::string_view::npos; }, 5s);
    const auto reset = peer.last_write_of('\x18');
    const double seconds = reset && *reset > stop ? std::chrono::duration<double>(*reset - stop).count() : 5.0;
    state.SetIterationTime(seconds);
    latencies_ms.push_back(seconds * 1000);
  }
  done = true;
  for (auto& caller : callers) caller.join();

  if (latencies_ms.empty()) return;
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies_ms.back();
  state.counters["calls"] = static_cast<double>(calls.load());
}

BENCHMARK(BM_StopToResetByte)->UseManualTime()->Iterations(vemro::bench::sized(300, 20))->Unit(benchmark::kMillisecond);

}  // namespace
