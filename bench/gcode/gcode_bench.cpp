/*
 * Times two G-code readers: the line and word parser over a whole generated job, and the status
 * report parser on one fixed line. The first reports bytes per second, the second reports parsed
 * per second.
 */
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cam_job.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "gcode/status_report.hpp"
#include "smoke.hpp"

namespace {

using vemro::gcode::Word;

// What loading a job does to every line: split it off, drop its comments and
// read its words, reusing one buffer and one word list throughout.
void BM_SplitAndParseJob(benchmark::State& state) {
  // Static, so the job is generated once even when the library calls this function again to settle
  // the iteration count.
  static const std::string job =
      vemro::bench::cam_job(vemro::bench::sized(std::size_t{64} << 20, std::size_t{1} << 20));
  std::string buffer;
  std::vector<Word> words;
  for (auto _ : state) {
    size_t unreadable = 0;
    size_t count = 0;
    size_t begin = 0;
    while (begin < job.size()) {
      size_t end = job.find('\n', begin);
      // A last line without a newline runs to the end of the job; begin then passes the size and
      // the loop stops.
      if (end == std::string::npos) end = job.size();
      const std::string_view line(job.data() + begin, end - begin);
      if (!vemro::gcode::parse_words(vemro::gcode::strip_comments(line, buffer), words)) ++unreadable;
      count += words.size();
      begin = end + 1;
    }
    benchmark::DoNotOptimize(count);
    if (unreadable != 0) state.SkipWithError("a generated line did not read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * job.size()));
}
BENCHMARK(BM_SplitAndParseJob)->Unit(benchmark::kMillisecond);

void BM_StatusReport(benchmark::State& state) {
  // One report object takes every parse, so later iterations start from one already filled.
  vemro::machine::StatusReport report;
  const std::string_view line =
      "Run|MPos:12.345,-67.890,-1.250|Bf:15,128|FS:1200,18000|Ln:4521|Pn:P|WCO:10.000,20.000,-30.000|"
      "Ov:100,100,100|A:SF";
  for (auto _ : state) {
    report.parse(line, 1.0);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusReport);

}  // namespace
