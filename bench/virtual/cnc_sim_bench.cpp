#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "virtual/cnc_sim.hpp"

namespace vemro::virt {
namespace {

// A job of straight moves spread over a 300 x 180 x 45 machine.
std::vector<std::string> make_job(size_t count) {
  std::mt19937 random(20260101);
  std::uniform_real_distribution<double> x(-300, 0), y(-180, 0), z(-45, 0), feed(300, 3000);
  std::vector<std::string> lines;
  lines.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (i % 10 == 0) {
      lines.push_back(fmt::format("G0 X{:.3f} Y{:.3f} Z{:.3f}\n", x(random), y(random), z(random)));
    } else {
      lines.push_back(
          fmt::format("G1 X{:.3f} Y{:.3f} Z{:.3f} F{:.0f}\n", x(random), y(random), z(random), feed(random)));
    }
  }
  return lines;
}

// Streams the job as the driver does, by counting the bytes in flight
// against the 128-byte receive buffer, with the simulation run to rest
// after every write (a virtual machine at speed factor 0).
void BM_JobAtUnlimitedSpeed(benchmark::State& state) {
  const std::vector<std::string> lines = make_job(static_cast<size_t>(state.range(0)));
  SimSetup setup;
  setup.stock_top = -1000;
  for (auto _ : state) {
    CncSim sim(setup);
    sim.take_output();
    std::deque<size_t> in_flight;
    size_t in_flight_bytes = 0;
    size_t next = 0;
    size_t answered = 0;
    while (answered < lines.size()) {
      while (next < lines.size() && in_flight_bytes + lines[next].size() <= CncSim::kReceiveBufferSize) {
        sim.input(lines[next]);
        in_flight.push_back(lines[next].size());
        in_flight_bytes += lines[next].size();
        ++next;
      }
      sim.run_for(std::numeric_limits<double>::infinity());
      std::string output = sim.take_output();
      for (size_t at = output.find("ok\r\n"); at != std::string::npos; at = output.find("ok\r\n", at + 4)) {
        in_flight_bytes -= in_flight.front();
        in_flight.pop_front();
        ++answered;
      }
      if (in_flight.empty() && next == lines.size()) break;
    }
    if (answered != lines.size() || sim.trace.end_index() != lines.size()) state.SkipWithError("job did not finish");
    benchmark::DoNotOptimize(sim.position);
  }
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JobAtUnlimitedSpeed)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemro::virt
