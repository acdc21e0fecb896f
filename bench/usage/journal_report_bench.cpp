// The usage report of a machine whose journal holds 100,000 lines: the
// whole file read, every line parsed, the machine's jobs weighed and summed
// per tool. Reports journal lines per second.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "usage/counter_store.hpp"
#include "usage/journal_entry.hpp"
#include "usage/journal_file.hpp"
#include "usage/report_json.hpp"

namespace {

using namespace vemro;

// Times one call that turns a machine's journal and counter file into its usage report. The
// journal is made in memory from a fixed seed, then written to a scratch folder beside a counter
// file, before the timed loop starts. The loop only reads, so each iteration sees the same input.
// The count must stay even, since each job adds two lines: 50,000 jobs make 100,000 lines.
constexpr int kLines = 100000;

// Jobs of two machines, each a start line with one to three tools and an
// end or interrupted line; the real machine's name on two jobs in three.
std::string make_journal() {
  // The fixed seed and the plain remainders draw the same jobs on every run, so timings compare.
  std::mt19937_64 random(18);
  std::string text;
  std::uint64_t job = 1717750000000;
  for (int i = 0; i < kLines / 2; ++i) {
    // Each step is at least a minute, so job numbers strictly rise and no two jobs share one.
    job += 60000 + random() % 3600000;
    usage::JobStart start;
    start.job = job;
    start.file = "piece-" + std::to_string(random() % 500) + ".nc";
    start.machine = "/dev/ttyUSB0";
    start.lines = 1000 + random() % 200000;
    start.device = random() % 3 == 0 ? "Atelier (CNC virtuelle)" : "Atelier";
    start.estimate_s = static_cast<double>(random() % 20000) + 0.5;
    const int tools = 1 + static_cast<int>(random() % 3);
    for (int t = 0; t < tools; ++t) {
      const auto number = static_cast<std::uint32_t>(1 + random() % 12);
      // Braces evaluate left to right, which keeps the order of the two draws fixed.
      start.tools.push_back({number, "Fraise " + std::to_string(number) + " mm",
                             static_cast<double>(random() % 5000) / 3.0, static_cast<double>(random() % 90000) / 7.0});
    }
    if (random() % 5 == 0) start.zones_off = {"Étau"};
    usage::append_journal_line(text, usage::start_entry(start));

    usage::JobEnd end;
    end.job = job;
    end.now_unix_ms = job + random() % 3600000;
    end.file = start.file;
    end.machine = start.machine;
    end.lines = start.lines;
    // The remainder needs a line count above zero, which the minimum of 1000 ensures; the result
    // stays below that count, for completed jobs too.
    end.lines_acked = random() % start.lines;
    // Milliseconds to seconds: an end 90,000 ms after the start gives 90.
    end.duration_s = static_cast<double>(end.now_unix_ms - job) / 1000;
    end.device = start.device;
    end.completed = random() % 4 != 0;
    if (!end.completed) end.reason = usage::EndReason::alarm(1, "Hard limit triggered");
    usage::append_journal_line(text, usage::end_entry(end));
  }
  return text;
}

void BM_ReadReport(benchmark::State& state) {
  // The random suffix keeps runs that share the temporary directory apart.
  const auto folder =
      std::filesystem::temp_directory_path() / ("vemro-usage-bench-" + std::to_string(std::random_device{}()));
  const auto journal = folder / "journal";
  std::filesystem::create_directories(journal);
  const std::string text = make_journal();
  {
    FILE* out = std::fopen((journal / usage::kJournalFileName).c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  const auto counter = folder / "Compteurs" / "atelier.json";
  // The name matches what the journal gives tool 3. On failure the loop runs no iteration, and the
  // folder is still removed below.
  if (!usage::apply_and_save(counter, usage::SetToolLimit{3, "Fraise 3 mm", 40})) {
    state.SkipWithError("cannot write the counter file");
  }
  const usage::ReportSource source{counter, journal, "Atelier", false};
  for (auto _ : state) {
    auto report = usage::read_report(source);
    if (!report || report->report["tools"].empty()) state.SkipWithError("no report");
    benchmark::DoNotOptimize(report);
  }
  // Counted in journal lines, not reports: 20 iterations make 2,000,000 items.
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ReadReport)->Unit(benchmark::kMillisecond);

}  // namespace
