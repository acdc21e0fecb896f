// Loading a 64 MiB CAM job into its line tables.
//
//   checks_bench --benchmark_filter=LoadJob   # target 0.15 s, peak 1.5x the job
//
// "peak_over_job" is the most resident memory the first load of the process
// adds, over the job's size: the high-water mark of the process is reset
// just before that load (/proc/self/clear_refs) and read after it, so it
// counts every page the load touched, whoever allocated it. "faults" are the
// page faults of one load.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "cam_job.hpp"
#include "checks/job_program.hpp"
#include "smoke.hpp"

namespace {

const std::string& job() {
  static const std::string text =
      vemro::bench::cam_job(vemro::bench::sized(std::size_t{64} << 20, std::size_t{1} << 20));
  return text;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), 0 when unknown.
long long status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  long long kib = 0;
  while (status >> name) {
    if (name == field + ":") {
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Resets the process's resident high-water mark to what is resident now.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

long faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// The resident memory that the first load of the process adds, over the
// job's size: the allocator has no freed memory to hand back yet, as in a
// hub that loads its first job. 0 when the mark cannot be reset.
double first_load_peak(const std::string& text) {
  static const double peak = [&] {
    if (!reset_peak()) return 0.0;
    const long long resident = status_bytes("VmRSS");
    auto program = vemro::machine::JobProgram::load(text, true, true);
    benchmark::DoNotOptimize(program);
    return static_cast<double>(status_bytes("VmHWM") - resident) / static_cast<double>(text.size());
  }();
  return peak;
}

void BM_LoadJob(benchmark::State& state) {
  const std::string& text = job();
  const double peak = first_load_peak(text);
  std::size_t lines = 0;
  long fault_count = 0;
  for (auto _ : state) {
    const long before = faults();
    auto program = vemro::machine::JobProgram::load(text, true, true);
    fault_count += faults() - before;
    if (!program) state.SkipWithError("the job did not load");
    lines = program->line_count();
    benchmark::DoNotOptimize(program);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["faults"] = static_cast<double>(fault_count) / static_cast<double>(state.iterations());
  state.counters["peak_over_job"] = peak;
}
BENCHMARK(BM_LoadJob)->Unit(benchmark::kMillisecond);

}  // namespace
