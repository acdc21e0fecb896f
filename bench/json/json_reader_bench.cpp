// Reading a large job through the typed layer on the text road: one JSON
// object whose "gcode" string holds 64 MiB of G-code lines, with the line
// feeds escaped as JSON writes them. Reports the throughput, and the heap
// and resident memory at their peak next to the size of the body.
//
// Each read of BM_ReadJobText makes a new 61 MiB string, whose pages the
// kernel maps on first touch; as the owner of a job's text does, it sizes
// the string for the body and asks for large pages before the read.
// BM_ReadJobTextReusingRecord hands the previous record back as the
// starting value, so its string's buffer is reused and the figure is the
// reader's own.

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "json/record.hpp"
#include "platform/memory.hpp"
#include "smoke.hpp"

namespace {

// Every allocation is counted, so that the peak of live heap bytes during
// a read can be told apart from the body it reads.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_allocation(std::size_t size) {
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  note_allocation(size);
  return static_cast<char*>(p) + 16;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace vemro;

struct Job {
  std::string name;
  std::string gcode;
};

const json::Record<Job>& job_record() {
  static const json::Record<Job> record("Job", json::required("name", &Job::name),
                                        json::required("gcode", &Job::gcode));
  return record;
}

const std::size_t kBodySize = vemro::bench::sized(std::size_t{64} << 20, std::size_t{1} << 20);

// {"name":"job","gcode":"G21\nG90\nG0 X12.345 Y6.789\nG1 Z-1.5 F300\n..."}
std::string make_body() {
  std::string body;
  body.reserve(kBodySize + 64);
  body += R"({"name":"job","gcode":")";
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> coordinate(-99999, 299999);
  std::uniform_int_distribution<int> kind(0, 9);
  char line[96];
  while (body.size() < kBodySize - 64) {
    const auto mm = [&] { return coordinate(random) / 1000.0; };
    int n;
    switch (kind(random)) {
      case 0: n = std::snprintf(line, sizeof line, "G0 X%.3f Y%.3f\\n", mm(), mm()); break;
      case 1: n = std::snprintf(line, sizeof line, "G1 Z%.3f F300\\n", -mm() / 100); break;
      case 2: n = std::snprintf(line, sizeof line, "(contour \\\"%d\\\")\\n", kind(random)); break;
      default: n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f F1500\\n", mm(), mm()); break;
    }
    body.append(line, static_cast<std::size_t>(n));
  }
  body += "\"}";
  return body;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The resident memory now, in MiB (Linux).
double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096 / (1 << 20);
}

void report(benchmark::State& state, const std::string& body, std::size_t gcode_size, double rss_before) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_MiB"] = mib(body.size());
  state.counters["gcode_MiB"] = mib(gcode_size);
  // Heap at its peak during the reads, the body included: at most twice the body.
  state.counters["peak_heap_MiB"] = mib(g_peak.load());
  state.counters["peak_heap_x_body"] = static_cast<double>(g_peak.load()) / body.size();
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
  state.counters["rss_before_MiB"] = rss_before;  // the body and the program
}

void BM_ReadJobText(benchmark::State& state) {
  const std::string body = make_body();
  const double rss_before = resident_mib();
  g_peak.store(g_live.load());
  std::size_t gcode_size = 0;
  for (auto _ : state) {
    Job fresh;
    fresh.gcode.reserve(body.size());
    platform::advise_large_pages(fresh.gcode.data(), fresh.gcode.capacity());
    auto job = json::read_text(body, job_record(), std::move(fresh));
    if (!job) {
      state.SkipWithError(job.error().text().c_str());
      return;
    }
    gcode_size = job->gcode.size();
    benchmark::DoNotOptimize(job->gcode.data());
  }
  report(state, body, gcode_size, rss_before);
}
BENCHMARK(BM_ReadJobText)->Unit(benchmark::kMillisecond)->MinTime(vemro::bench::sized(2.0, 0.01));

void BM_ReadJobTextReusingRecord(benchmark::State& state) {
  const std::string body = make_body();
  const double rss_before = resident_mib();
  g_peak.store(g_live.load());
  Job job;
  for (auto _ : state) {
    auto read = json::read_text(body, job_record(), std::move(job));
    if (!read) {
      state.SkipWithError(read.error().text().c_str());
      return;
    }
    job = std::move(*read);
    benchmark::DoNotOptimize(job.gcode.data());
  }
  report(state, body, job.gcode.size(), rss_before);
}
BENCHMARK(BM_ReadJobTextReusingRecord)->Unit(benchmark::kMillisecond)->MinTime(vemro::bench::sized(2.0, 0.01));

}  // namespace
