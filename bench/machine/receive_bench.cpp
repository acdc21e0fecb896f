// How many controller lines a second the receive path takes: bytes in reads
// of at most 4096, Telnet filter, line splitting and the reply dispatcher,
// on a stream of status reports and "ok" replies. A controller at 115200
// baud sends at most about 1,000 lines a second; the driver must never be
// what limits it.
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "machine/machine.hpp"
#include "smoke.hpp"

namespace {

using vemro::machine::Machine;

// Half status reports, half "ok", as a streaming job produces them. GRBL
// adds the work offset and the overrides to some reports only.
std::string make_stream(std::size_t reports, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> axis(-300.0, 0.0);
  std::uniform_int_distribution<int> blocks(0, 15);
  std::string stream;
  stream.reserve(reports * 90);
  for (std::size_t i = 0; i < reports; ++i) {
    stream += fmt::format("<Run|MPos:{:.3f},{:.3f},{:.3f}|Bf:{},{}|FS:1200,18000", axis(random), axis(random),
                          axis(random) / 10, blocks(random), 100 + blocks(random));
    if (i % 10 == 0) stream += "|WCO:-150.000,-100.000,-42.500";
    if (i % 20 == 5) stream += "|Ov:100,100,100|A:SF";
    stream += ">\r\nok\r\n";
  }
  return stream;
}

void BM_ReceiveStatusAndOk(benchmark::State& state) {
  const std::size_t reports = static_cast<std::size_t>(state.range(0));
  const std::string stream = make_stream(reports, 20240501);
  constexpr std::size_t kRead = 4096;
  for (auto _ : state) {
    Machine machine({});
    machine.on_link_open(0);
    std::uint64_t now = 0;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      machine.feed_bytes(std::string_view(stream).substr(at, kRead), ++now);
    }
    benchmark::DoNotOptimize(machine.lines_received());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * reports * 2));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

// 500,000 reports and 500,000 "ok": one million lines a run.
BENCHMARK(BM_ReceiveStatusAndOk)->Arg(vemro::bench::sized(500'000, 20'000))->Unit(benchmark::kMillisecond);

}  // namespace
