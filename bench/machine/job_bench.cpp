// Jobs through the driver: loading a 64 MB program, and streaming it through
// the pump against a controller that answers every line at once. Both report
// the driver's peak memory over the job's size ("peak_over_job"), counted by
// the allocation hooks below.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "checks/job_program.hpp"
#include "machine/machine.hpp"
#include "smoke.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void count_allocation(void* block) {
  if (block == nullptr) return;
  const std::size_t now =
      live_bytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed) + malloc_usable_size(block);
  std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void count_release(void* block) {
  if (block != nullptr) live_bytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
}

// Peak of the bytes allocated since the last reset, above what was live then.
struct PeakWatch {
  std::size_t base = live_bytes.load();
  PeakWatch() { peak_bytes.store(base); }
  std::size_t above_base() const { return peak_bytes.load() - base; }
};

const std::size_t kJobBytes = vemro::bench::sized(std::size_t{64} << 20, std::size_t{1} << 20);

// A CAM program: roughing passes of straight cuts and full circles at a few
// depths, comment lines between operations, a new tool now and then.
const std::string& job_text() {
  static const std::string text = [] {
    std::mt19937_64 random(64);
    std::uniform_real_distribution<double> coordinate(0.0, 400.0);
    std::uniform_int_distribution<int> pick(0, 999);
    std::string job = "(roughing, 6 mm flat)\nG21 G90 G17\nT1\nM3 S16000\nG0 Z5\nG1 Z-0.5 F300\n";
    job.reserve(kJobBytes + 256);
    char line[128];
    int operation = 0;
    double x = 0, y = 0;
    bool straight = false;  // the modal motion is G1: a line may give only its axes
    while (job.size() < kJobBytes) {
      const int kind = pick(random);
      int n = 0;
      if (kind == 0) {
        ++operation;
        n = std::snprintf(line, sizeof line, "(operation %d)\nG0 Z5\nT%d\nM3 S16000\nG1 Z-%.3f F300\n", operation,
                          operation % 4 + 1, 0.5 + 0.5 * (operation % 10));
        straight = true;
      } else if (kind < 850) {
        x = coordinate(random);
        y = coordinate(random);
        n = straight && kind >= 700 ? std::snprintf(line, sizeof line, "X%.3f Y%.3f\n", x, y)
                                    : std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f F1500\n", x, y);
        straight = true;
      } else {
        n = std::snprintf(line, sizeof line, "G2 X%.3f Y%.3f I3 J-2\n", x, y);
        straight = false;
      }
      job.append(line, static_cast<std::size_t>(n));
    }
    return job;
  }();
  return text;
}

void BM_LoadJob(benchmark::State& state) {
  const std::string& text = job_text();
  std::size_t lines = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    PeakWatch watch;
    auto program = vemro::machine::JobProgram::load(text, true, true);
    peak = std::max(peak, watch.above_base());
    if (!program) state.SkipWithError("the job did not load");
    lines = program->line_count();
    benchmark::DoNotOptimize(program);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["peak_over_job"] = static_cast<double>(peak) / static_cast<double>(text.size());
}
BENCHMARK(BM_LoadJob)->Unit(benchmark::kMillisecond);

// Sends everything that may go, then answers each line sent with "ok", as
// a controller whose buffer drains at once would.
void BM_StreamJob(benchmark::State& state) {
  using namespace vemro::machine;
  const std::string& text = job_text();
  std::size_t lines = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PeakWatch watch;
    MachineOptions options;
    Machine machine(options);
    machine.feed_bytes("<Idle|MPos:0,0,50|WCO:0,0,0>\n", 0);
    const auto prompt = machine.ask_confirmation(ConfirmAction::StartJob);
    if (const auto started = machine.start_job(text, prompt.token, ConfirmAction::StartJob, {}); !started) {
      state.SkipWithError(started.error().text().c_str());
      break;
    }
    std::string answers;
    state.ResumeTiming();
    std::uint64_t now = 1;
    while (machine.job()) {
      const std::string out = machine.flush_output();
      answers.clear();
      for (const char c : out) {
        if (c == '\n') answers += "ok\n";
      }
      machine.feed_bytes(answers, ++now);
    }
    state.PauseTiming();
    peak = std::max(peak, watch.above_base());
    lines = machine.lines_at_last_ack();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["peak_over_job"] = static_cast<double>(peak) / static_cast<double>(text.size());
}
BENCHMARK(BM_StreamJob)->Unit(benchmark::kMillisecond)->Iterations(vemro::bench::sized(2, 1));

}  // namespace

// Every allocation of the program goes through these, so that the peaks
// above are exact. They hand malloc's blocks to free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  count_allocation(block);
  return block;
}
void operator delete(void* block) noexcept {
  count_release(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
