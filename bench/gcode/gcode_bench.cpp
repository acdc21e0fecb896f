#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "gcode/status_report.hpp"

namespace {

using vemro::gcode::Word;

// A pocketing job as a CAM program writes it: passes of G1 lines and G2/G3
// corners, a comment line now and then and some trailing comments.
std::string make_job(size_t bytes) {
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> coordinate(-150.0, 150.0);
  std::uniform_int_distribution<int> pick(0, 19);
  std::string job;
  job.reserve(bytes + 128);
  job += "(pocket 1, 6 mm flat end mill)\nG21 G90 G17\nM3 S18000\n";
  char line[128];
  int pass = 0;
  while (job.size() < bytes) {
    const int kind = pick(random);
    const double x = coordinate(random), y = coordinate(random);
    int n = 0;
    if (kind == 0) {
      ++pass;
      n = std::snprintf(line, sizeof line, "(pass %d)\nG1 Z%.3f F300\n", pass, -0.5 * (pass % 12));
    } else if (kind < 13) {
      n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f F1200\n", x, y);
    } else if (kind < 16) {
      n = std::snprintf(line, sizeof line, "G2 X%.3f Y%.3f I%.3f J%.3f\n", x, y, x / 10, y / 10);
    } else if (kind < 19) {
      n = std::snprintf(line, sizeof line, "G3 X%.4f Y%.4f R%.4f ; corner\n", x, y, 5.0 + x / 100);
    } else {
      n = std::snprintf(line, sizeof line, "G0 Z5.000 (retract (safe))\n");
    }
    job.append(line, static_cast<size_t>(n));
  }
  return job;
}

// What loading a job does to every line: split it off, drop its comments and
// read its words, reusing one buffer and one word list throughout.
void BM_SplitAndParseJob(benchmark::State& state) {
  static const std::string job = make_job(64u << 20);
  std::string buffer;
  std::vector<Word> words;
  for (auto _ : state) {
    size_t unreadable = 0;
    size_t count = 0;
    size_t begin = 0;
    while (begin < job.size()) {
      size_t end = job.find('\n', begin);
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
