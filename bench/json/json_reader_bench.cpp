// Reading a large job body: one JSON object whose "gcode" string holds
// 64 MiB of G-code lines, with the line feeds escaped as JSON writes them,
// the shape in which clients send a job to the hub.
//
// Our reader is measured on both of its roads: the value tree that the
// hub's routes parse a body into (json::parse_value), and the typed layer
// (json::read_text), once into a fresh record and once handing the
// previous record back, so that its string's buffer is reused. The same
// body is also read with nlohmann::json and, when it was found at
// configure time, with simdjson (DOM), with a parser reused across reads
// and with a fresh one each time. BM_SideBySide runs every reader in turn,
// round after round, and prints each one's speed and the ratios of ours to
// the others, so that the figures come from one run on one machine.
// BM_PeakMemory reads the body once in a child process per road and
// reports the peak resident memory next to the size of the body.
// BM_FirstParse reads a body that has just arrived, as the hub's job route
// does: decoded in place (json::parse_value_taking), and into a value tree
// whose G-code text is written to fresh memory (json::parse_value), beside
// the speed at which this machine first touches fresh memory, the floor
// that holds the second road back. Its times are the processor time of the
// reading thread, the system's share (the page faults) included, so that a
// loaded machine does not lower them. BM_SkippedKey reports what a key
// that no reader uses holds on the heap while it is checked, over the
// body's size, beside what the reading's budget counted of it.

#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#ifdef VEMRO_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "counting_allocator.hpp"
#include "json/budget.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "smoke.hpp"

namespace {

using namespace vemro;

struct Job {
  std::string file;
  std::string gcode;
};

const json::Record<Job>& job_record() {
  static const json::Record<Job> record("Job", json::required("file", &Job::file),
                                        json::required("gcode", &Job::gcode));
  return record;
}

const std::size_t kBodySize = vemro::bench::sized(std::size_t{64} << 20, std::size_t{256} << 10);

// {"file":"pocket.nc","gcode":"G21\nG90\nG0 X12.345 Y6.789\nG1 Z-1.5 F300\n..."}
std::string make_body() {
  std::string body;
  body.reserve(kBodySize + 64);
  body += R"({"file":"pocket.nc","gcode":")";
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
      case 3:
        n = std::snprintf(line, sizeof line, "G2 X%.3f Y%.3f I%.3f J%.3f\\n", mm(), mm(), mm() / 10, mm() / 10);
        break;
      default: n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f F1500\\n", mm(), mm()); break;
    }
    body.append(line, static_cast<std::size_t>(n));
  }
  body += "\"}";
  return body;
}

const std::string& body() {
  static const std::string text = make_body();
  return text;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// One read of the body by one reader: the size of the G-code it read, or
// 0 when it failed.
using Read = std::function<std::size_t()>;

struct Reader {
  const char* name;
  Read read;
};

std::size_t read_value_tree() {
  auto value = json::parse_value(body());
  if (!value) return 0;
  const auto& gcode = (*value)["gcode"].get_ref<const std::string&>();
  benchmark::DoNotOptimize(gcode.data());
  return gcode.size();
}

std::size_t read_typed_fresh() {
  auto job = json::read_text(body(), job_record());
  if (!job) return 0;
  benchmark::DoNotOptimize(job->gcode.data());
  return job->gcode.size();
}

std::size_t read_typed_reused() {
  static Job job;
  auto read = json::read_text(body(), job_record(), std::move(job));
  if (!read) return 0;
  job = std::move(*read);
  benchmark::DoNotOptimize(job.gcode.data());
  return job.gcode.size();
}

std::size_t read_nlohmann() {
  auto value = nlohmann::json::parse(body(), nullptr, false);
  if (value.is_discarded()) return 0;
  const auto& gcode = value["gcode"].get_ref<const std::string&>();
  benchmark::DoNotOptimize(gcode.data());
  return gcode.size();
}

#ifdef VEMRO_HAVE_SIMDJSON
// simdjson reads from a buffer with padding after the text; a program
// using it would read the body into one, so the copy is not timed.
const simdjson::padded_string& padded_body() {
  static const simdjson::padded_string padded(body());
  return padded;
}

std::size_t simdjson_gcode(simdjson::dom::parser& parser) {
  std::string_view gcode;
  if (parser.parse(padded_body())["gcode"].get_string().get(gcode) != simdjson::SUCCESS) return 0;
  benchmark::DoNotOptimize(gcode.data());
  return gcode.size();
}

std::size_t read_simdjson_reused() {
  static simdjson::dom::parser parser;
  return simdjson_gcode(parser);
}

std::size_t read_simdjson_fresh() {
  simdjson::dom::parser parser;
  return simdjson_gcode(parser);
}
#endif

// Makes the inputs before anything is timed.
void prepare() {
  body();
#ifdef VEMRO_HAVE_SIMDJSON
  padded_body();
#endif
}

const std::vector<Reader>& readers() {
  static const std::vector<Reader> list = {
      {"value_tree", read_value_tree},           {"typed_fresh", read_typed_fresh},
      {"typed_reused", read_typed_reused},       {"nlohmann", read_nlohmann},
#ifdef VEMRO_HAVE_SIMDJSON
      {"simdjson_reused", read_simdjson_reused}, {"simdjson_fresh", read_simdjson_fresh},
#endif
  };
  return list;
}

void BM_Read(benchmark::State& state, const Reader& reader) {
  prepare();
  std::size_t gcode_size = 0;
  for (auto _ : state) {
    gcode_size = reader.read();
    if (gcode_size == 0) {
      state.SkipWithError("the body was not read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
  state.counters["body_MiB"] = mib(body().size());
  state.counters["gcode_MiB"] = mib(gcode_size);
}

// Every reader once per round, in turn, so that a change in the machine's
// load touches them alike; each one's speed is the median of its rounds.
void BM_SideBySide(benchmark::State& state) {
  const int rounds = vemro::bench::sized(9, 2);
  prepare();
  const auto& list = readers();
  std::vector<std::vector<double>> seconds(list.size());
  for (auto _ : state) {
    for (auto& s : seconds) s.clear();
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t read = list[i].read();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (read == 0) {
          state.SkipWithError("the body was not read");
          return;
        }
        seconds[i].push_back(took.count());
      }
    }
  }
  std::vector<double> speed(list.size());
  std::printf("\n%-16s %10s\n", "reader", "GB/s");
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto& s = seconds[i];
    std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
    speed[i] = static_cast<double>(body().size()) / s[s.size() / 2] / 1e9;
    std::printf("%-16s %10.3f\n", list[i].name, speed[i]);
    state.counters[std::string(list[i].name) + "_GBps"] = speed[i];
  }
  // Ours (the first three) against the others.
  std::printf("\n%-16s", "ratio");
  for (std::size_t j = 3; j < list.size(); ++j) std::printf(" %16s", list[j].name);
  std::printf("\n");
  for (std::size_t i = 0; i < 3; ++i) {
    std::printf("%-16s", list[i].name);
    for (std::size_t j = 3; j < list.size(); ++j) {
      std::printf(" %16.2f", speed[i] / speed[j]);
      state.counters[std::string(list[i].name) + "/" + list[j].name] = speed[i] / speed[j];
    }
    std::printf("\n");
  }
  std::printf("\n");
}

// The peak resident memory of a child process that reads the body once,
// less what it held before the read (the program, the body and its copy
// for simdjson), over the body's size; with the body itself it is the
// peak of a program that receives a body and reads it.
double added_peak_over_body(const Read& read) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    long before = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      long pages = 0;
      if (std::fscanf(f, "%ld %ld", &pages, &before) != 2) before = 0;
      std::fclose(f);
    }
    double added = -1;
    if (read() != 0) {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      added = static_cast<double>(usage.ru_maxrss) * 1024 - static_cast<double>(before) * 4096;
    }
    const double ratio = added / static_cast<double>(body().size());
    const bool sent = write(pipe_ends[1], &ratio, sizeof ratio) == sizeof ratio;
    _exit(sent ? 0 : 1);
  }
  close(pipe_ends[1]);
  double ratio = -1;
  if (::read(pipe_ends[0], &ratio, sizeof ratio) != sizeof ratio) ratio = -1;
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return ratio;
}

void BM_PeakMemory(benchmark::State& state) {
  prepare();
  const auto& list = readers();
  for (auto _ : state) {
    for (std::size_t i = 0; i < 3; ++i) {
      // The body counts once: a program holds it while it reads it.
      state.counters[std::string(list[i].name) + "_peak_x_body"] = 1 + added_peak_over_body(list[i].read);
    }
  }
  // The same from the heap alone, on the value tree's road, in this process.
  vemro::bench::reset_peak_heap();
  const std::size_t live = vemro::bench::live_heap_bytes();
  if (read_value_tree() == 0) state.SkipWithError("the body was not read");
  state.counters["value_tree_heap_x_body"] =
      1 + static_cast<double>(vemro::bench::peak_heap_bytes() - live) / static_cast<double>(body().size());
  state.counters["body_MiB"] = mib(body().size());
}

// What a key that no reader uses holds while it is checked, as the hub's
// routes read a body: the peak of the heap over the body's size, for a value
// nested as deep as the body allows (unclosed: the reading ends at its last
// byte) and for a key made of escapes, and the budget that the reading took.
void BM_SkippedKey(benchmark::State& state) {
  const std::size_t size = vemro::bench::sized(std::size_t{32} << 20, std::size_t{256} << 10);
  std::string escapes;
  escapes.reserve(size);
  while (escapes.size() + 6 < size) escapes += "\\u0041";
  struct Body {
    const char* name;
    std::string text;
  };
  const Body bodies[] = {
      {"nested", R"({"x":)" + std::string(size, '[')},
      {"escaped_key", R"({")" + escapes + R"(":1,"op":"a"})"},
  };
  static constexpr std::string_view kKept[] = {"op"};
  for (auto _ : state) {
    for (const Body& b : bodies) {
      std::string text = b.text;
      json::Budget budget(2 * text.size());
      vemro::bench::reset_peak_heap();
      const std::size_t live = vemro::bench::live_heap_bytes();
      {
        const json::Budget::Use in_force(budget);
        benchmark::DoNotOptimize(json::parse_members(text, {.kept = kKept}));
      }
      const auto over_body = [&](std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(size); };
      state.counters[std::string(b.name) + "_heap_x_body"] = over_body(vemro::bench::peak_heap_bytes() - live);
      state.counters[std::string(b.name) + "_counted_x_body"] = over_body(budget.taken());
    }
  }
  state.counters["body_MiB"] = mib(size);
}

// A body that has just arrived: a fresh buffer that the bytes were written
// to, as a request's body is when its route reads it.
std::string arrived_body() { return std::string(body()); }

double gb_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e9; }

double median(std::vector<double>& values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// The processor time of this thread so far, in seconds.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_FirstParse(benchmark::State& state) {
  const int rounds = vemro::bench::sized(7, 2);
  prepare();
  std::vector<double> in_place;
  std::vector<double> value_tree;
  std::vector<double> first_touch;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      std::string taken = arrived_body();
      double start = thread_seconds();
      auto value = json::parse_value_taking(taken, "gcode");
      in_place.push_back(thread_seconds() - start);
      if (!value) return state.SkipWithError("the body was not read in place");
      benchmark::DoNotOptimize((*value)["gcode"].get_ref<const std::string&>().data());

      const std::string arrived = arrived_body();
      start = thread_seconds();
      auto tree = json::parse_value(arrived);
      value_tree.push_back(thread_seconds() - start);
      if (!tree) return state.SkipWithError("the body was not read");
      benchmark::DoNotOptimize((*tree)["gcode"].get_ref<const std::string&>().data());

      // Fresh memory, written once: what a reader pays at least for the
      // pages of a new text.
      const std::unique_ptr<char[]> fresh(new char[body().size()]);
      start = thread_seconds();
      std::memset(fresh.get(), 'G', body().size());
      benchmark::DoNotOptimize(fresh.get());
      first_touch.push_back(thread_seconds() - start);
    }
  }
  const std::size_t bytes = body().size();
  state.counters["in_place_GBps"] = gb_per_s(bytes, median(in_place));
  state.counters["value_tree_GBps"] = gb_per_s(bytes, median(value_tree));
  state.counters["first_touch_GBps"] = gb_per_s(bytes, median(first_touch));
  state.counters["body_MiB"] = mib(bytes);
}

const bool kRegistered = [] {
  for (const Reader& reader : readers()) {
    benchmark::RegisterBenchmark((std::string("BM_Read/") + reader.name).c_str(), BM_Read, reader)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(vemro::bench::sized(1.0, 0.01));
  }
  benchmark::RegisterBenchmark("BM_SideBySide", BM_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_PeakMemory", BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_FirstParse", BM_FirstParse)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_SkippedKey", BM_SkippedKey)->Unit(benchmark::kMillisecond)->Iterations(1);
  return true;
}();

}  // namespace
