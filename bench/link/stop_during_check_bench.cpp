// The time from Link::request_stop to the controller reset byte on the
// transport while the link has the costliest checks it takes on: the start
// of a job of 64 MiB (the most the hub's queue takes), whose load and dry
// run take seconds, the keep-out check of 300,000 lines against a zone of
// 20,000 points, and the resume of a paused job of 64 MiB whose rest moves
// as those lines do, dry-run against that zone. The STOP goes 20 ms into
// the check. The controller is the tests' simulated GRBL in memory, idle
// (its work zero set for the zone). Each iteration's time is one stop's
// latency.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/shared_text.hpp"
#include "bench_job.hpp"
#include "link/link.hpp"
#include "link/ring_zone.hpp"
#include "link/sim_transport.hpp"
#include "smoke.hpp"

namespace {

using namespace vemro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using link::testing::SimController;

// Waits for the controller to stand idle, its settings read, and no job.
bool idle(link::Link& link) {
  for (const auto limit = Clock::now() + 20s; Clock::now() < limit; std::this_thread::sleep_for(2ms)) {
    const link::LinkStatus status = link.status();
    if (status.grbl_state.kind == machine::GrblState::Alarm) (void)link.reset_and_unlock();
    if (status.grbl_state.kind == machine::GrblState::Idle && status.travel && !status.job_file) return true;
  }
  return false;
}

// Runs `check` on a thread of its own, sends a STOP 20 ms into it, and
// gives the time until the reset byte went (60 s when it did not).
template <class Check>
double stop_during(link::Link& link, SimController& controller, Check check) {
  const auto resets = [&](const std::string& written) { return std::ranges::count(written, '\x18'); };
  const auto before = resets(controller.written());
  std::atomic<bool> begun{false};
  std::thread worker([&] {
    begun = true;
    check();
  });
  while (!begun) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  const auto stop = Clock::now();
  (void)link.request_stop();
  const bool reset = controller.wait_written([&](const std::string& w) { return resets(w) > before; }, 60s);
  const auto reset_at = Clock::now();
  worker.join();
  return reset ? std::chrono::duration<double>(reset_at - stop).count() : 60.0;
}

void report(benchmark::State& state, std::vector<double>& latencies_ms) {
  if (latencies_ms.empty()) return;
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
  state.counters["max_ms"] = latencies_ms.back();
}

void BM_StopDuringTheLargestJobsCheck(benchmark::State& state) {
  SimController controller(link::testing::quick_setup(profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl)));
  auto link = bench::start_link(controller.transport());
  if (!link) {
    state.SkipWithError("the link did not start");
    return;
  }
  // Short moves to and fro, up to the queue's bound.
  const std::size_t bytes = vemro::bench::sized<std::size_t>(64u << 20, 64u << 10);
  std::string text = "G21 G91 G1 F1000\n";
  while (text.size() + 20 < bytes) text += "X0.250 Y0.250\nX-0.250 Y-0.250\n";
  const base::SharedText gcode(std::move(text));  // each start shares it
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    if (!idle(*link)) {
      state.SkipWithError("the controller is not idle");
      break;
    }
    const auto prompt = link->ask_confirmation(machine::ConfirmAction::StartJob);
    if (!prompt) {
      state.SkipWithError("no confirmation");
      break;
    }
    link::JobStartRequest request{
        "bench.nc", gcode, prompt->token, machine::ConfirmAction::StartJob, {}, std::nullopt, {}, {}};
    const double seconds =
        stop_during(*link, controller, [&] { (void)link->start_job(std::move(request)); });
    state.SetIterationTime(seconds);
    latencies_ms.push_back(seconds * 1000);
    // A job that started all the same is stopped before the next round.
    (void)link->request_stop();
  }
  report(state, latencies_ms);
}

// A ring of the most points a zone may have, and 300,000 moves in a corner
// of its box, outside it: each is checked against every side.
profiles::KeepOutZone large_ring() {
  return link::testing::ring_zone(vemro::bench::sized(static_cast<int>(profiles::kMaxPolygonPoints), 200));
}

std::vector<std::string> corner_moves() {
  std::vector<std::string> lines;
  for (int i = 0; i < vemro::bench::sized(300'000, 100); ++i) {
    lines.push_back(i % 2 ? "G0 X-72.5 Y-72.5" : "G0 X-73 Y-72");
  }
  return lines;
}

// Sets the work zero where the tool stands and waits until the controller
// has taken it: moves in work coordinates are checked from then on.
bool work_zero_here(link::Link& link, const std::vector<std::string>& lines) {
  (void)link.set_work_zero(true, true, true, machine::kActiveWorkSystem);
  const std::vector<std::string> two(lines.begin(), lines.begin() + 2);
  auto clear = link.check_raw_lines(two);
  for (const auto limit = Clock::now() + 10s; !(clear && !*clear) && Clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
    clear = link.check_raw_lines(two);
  }
  return clear && !*clear;
}

void BM_StopDuringALargeKeepOutCheck(benchmark::State& state) {
  SimController controller(link::testing::quick_setup(profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl)));
  auto link = bench::start_link(controller.transport());
  if (!link || !idle(*link)) {
    state.SkipWithError("the link did not start");
    return;
  }
  (void)link->set_project_zones({large_ring()}, true, 3);
  const std::vector<std::string> lines = corner_moves();
  if (!work_zero_here(*link, lines)) {
    state.SkipWithError("the zone is not checked");
    return;
  }
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    if (!idle(*link)) {
      state.SkipWithError("the controller is not idle");
      break;
    }
    const double seconds = stop_during(*link, controller, [&] { (void)link->check_raw_lines(lines); });
    state.SetIterationTime(seconds);
    latencies_ms.push_back(seconds * 1000);
  }
  report(state, latencies_ms);
}

// A job of 64 MiB stopped at its M0 before any move, its rest the corner
// moves over and over; the ring is set once it waits, and its resume is
// asked.
void BM_StopDuringAResumesKeepOutCheck(benchmark::State& state) {
  SimController controller(link::testing::quick_setup(profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl)));
  auto link = bench::start_link(controller.transport());
  if (!link) {
    state.SkipWithError("the link did not start");
    return;
  }
  const profiles::KeepOutZone ring = large_ring();
  const std::vector<std::string> lines = corner_moves();
  const std::size_t bytes = vemro::bench::sized<std::size_t>(64u << 20, 64u << 10);
  std::string text = "G21 G90\nM0\n";
  while (text.size() + 40 < bytes) (((text += lines[0]) += '\n') += lines[1]) += '\n';
  const base::SharedText gcode(std::move(text));
  std::vector<double> latencies_ms;
  int cancelled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)link->set_project_zones({}, false, 3);
    if (!idle(*link) || !work_zero_here(*link, lines)) {
      state.SkipWithError("the controller is not idle");
      break;
    }
    // The new work zero is read back while the job is checked: a start
    // refused as checked against the old one is made again.
    bool started = false;
    for (int tries = 0; !started && tries < 20; ++tries) {
      const auto start = link->ask_confirmation(machine::ConfirmAction::StartJob);
      started =
          start && link->start_job(
                       {"bench.nc", gcode, start->token, machine::ConfirmAction::StartJob, {}, std::nullopt, {}, {}});
    }
    bool paused = false;
    for (const auto limit = Clock::now() + 20s; started && !paused && Clock::now() < limit;) {
      std::this_thread::sleep_for(2ms);
      const link::LinkStatus status = link->status();
      paused = status.job_file && status.job_state.kind == link::JobState::ProgramStop;
    }
    (void)link->set_project_zones({ring}, true, 3);
    const auto resume = link->ask_confirmation(machine::ConfirmAction::ResumeJob);
    if (!paused || !resume) {
      state.SkipWithError("the job did not stop at its M0");
      break;
    }
    state.ResumeTiming();
    const double seconds = stop_during(*link, controller, [&] {
      const auto resumed = link->resume_job(resume->token, machine::ConfirmAction::ResumeJob);
      if (!resumed && resumed.error().kind == link::LinkError::Cancelled) ++cancelled;
    });
    state.SetIterationTime(seconds);
    latencies_ms.push_back(seconds * 1000);
  }
  report(state, latencies_ms);
  // The resumes that the STOP cancelled, rather than found done.
  state.counters["cancelled"] = cancelled;
}

BENCHMARK(BM_StopDuringTheLargestJobsCheck)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopDuringALargeKeepOutCheck)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopDuringAResumesKeepOutCheck)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
