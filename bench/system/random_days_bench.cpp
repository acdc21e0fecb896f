// The long run of random days at the machine: for each kind of simulated
// controller, a thousand days of fifty steps drawn from seeds 1 to 1000
// (days/random_days.hpp says what a day sends and checks), each on a
// fresh controller and hub. A day mostly waits on the simulated machine,
// so several run at once, each on threads of its own with its own
// controller, port, state folder and hub process: VEMRO_DAYS_PARALLEL of
// them (4 by default). A day that goes wrong prints its whole report (the
// seed, what went wrong and every step) in one piece and the run goes on;
// the run ends with how often the days reached what they mean to reach (a
// pause of a running job answered 200, a resume at a tool change, …) and
// the failed seeds among its counters' name. A run of a hundred days or
// more fails a kind whose days reach too little of what they are there to
// walk (kFloors): a hub that refuses what it should do, or days that no
// longer come to it, would pass otherwise. One kind
// alone: --benchmark_filter=RandomDays/Marlin. VEMRO_DAYS_FIRST and
// VEMRO_DAYS_COUNT choose other seeds (a single one, to replay a day).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "days/random_days.hpp"
#include "smoke.hpp"

namespace vemro::days {
namespace {

// The least that a hundred days of each kind (GRBL, grblHAL, FluidNC,
// Marlin, Smoothieware, Duet) reach of what they are there to walk: the
// reach lines of a command (`op`) whose text holds `where` and ends with
// "answered 200", summed; 0 where a kind is not judged. About half of what
// fifty days of each reached when they were set, so that chance alone does
// not fail a run. Judged on runs of a hundred days or more.
struct Floor {
  std::string_view op;
  std::string_view where;
  std::array<double, 6> per_hundred_days;
};

constexpr Floor kFloors[] = {
    {"pause", "of a running job", {60, 90, 80, 80, 110, 130}},
    {"resume", "of a held job", {40, 60, 50, 50, 60, 60}},
    {"resume", "at a job's tool change", {6, 10, 10, 8, 12, 0}},
    {"home ", "", {40, 8, 50, 70, 50, 60}},
    // A zero or a probe where the rest of the job goes unchecked (a board
    // that reports no travel) is a jog in the days.
    {"zero ", "at a job's tool change", {5, 6, 0, 0, 0, 0}},
    {"probe_z ", "at a job's tool change", {2, 0, 0, 0, 0, 0}},
};

std::uint32_t from_environment(const char* name, std::uint32_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : fallback;
}

// What the days running at once have found so far, told as one.
class Tally {
 public:
  Tally(ControllerKind kind, std::uint32_t count) : kind_(kind), count_(count) {}

  void record(const DaySettings& settings, const DayOutcome& outcome) {
    // Built before the lock, written in one piece: reports of days that end
    // together never interleave.
    const std::string report = outcome.problems.empty() ? std::string() : day_report(settings, outcome) + "\n\n";
    std::lock_guard lock(mutex_);
    for (const auto& [what, times] : outcome.reached) reached_[what] += times;
    if (!report.empty()) {
      failed_.push_back(settings.seed);
      std::fputs(report.c_str(), stderr);
    }
    // A run of an hour tells how far it got.
    if (++done_ % 25 == 0 || done_ == count_) {
      std::fprintf(stderr, "%s: %u days run, %zu failed\n", soak::kind_name(kind_).data(), done_, failed_.size());
    }
  }

  // How often the days reached what they mean to reach, a line each.
  std::string reached() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [what, times] : reached_) text += fmt::format("  {:>6}  {}\n", times, what);
    return text;
  }

  // Refusals the days' model did not expect, with their days, in a line each.
  void unexpected(const DaySettings& settings, const DayOutcome& outcome) {
    if (outcome.unexpected_refusals.empty()) return;
    std::string text;
    for (const auto& refusal : outcome.unexpected_refusals) {
      text += fmt::format("{} day of seed {}: refusal not expected: {}\n", soak::kind_name(settings.kind),
                          settings.seed, refusal);
    }
    std::fputs(text.c_str(), stderr);
  }

  // The floors a run of `days` days falls below, a sentence each.
  std::vector<std::string> below_floors(std::uint32_t days) {
    std::vector<std::string> below;
    if (days < 100) return below;
    std::lock_guard lock(mutex_);
    for (const Floor& floor : kFloors) {
      const double least = floor.per_hundred_days[static_cast<std::size_t>(kind_)] * days / 100;
      long reached = 0;
      for (const auto& [what, times] : reached_) {
        if (what.starts_with(floor.op) && what.find(floor.where) != std::string::npos &&
            what.ends_with("answered 200")) {
          reached += times;
        }
      }
      if (static_cast<double>(reached) < least) {
        below.push_back(fmt::format("{}{}{} answered 200 {} times, fewer than {:g} in {} days", floor.op,
                                    floor.where.empty() ? "" : " ", floor.where, reached, least, days));
      }
    }
    return below;
  }

  // The failed seeds in order; once every day has ended.
  std::vector<std::uint32_t> failed() {
    std::lock_guard lock(mutex_);
    std::sort(failed_.begin(), failed_.end());
    return failed_;
  }

 private:
  const ControllerKind kind_;
  const std::uint32_t count_;
  std::mutex mutex_;
  std::uint32_t done_ = 0;
  std::vector<std::uint32_t> failed_;
  std::map<std::string, long> reached_;
};

void random_days(benchmark::State& state, ControllerKind kind) {
  const std::uint32_t first = from_environment("VEMRO_DAYS_FIRST", 1);
  const std::uint32_t count = from_environment("VEMRO_DAYS_COUNT", bench::sized(1000u, 1u));
  const std::uint32_t parallel = std::clamp(from_environment("VEMRO_DAYS_PARALLEL", 4), 1u, std::max(count, 1u));
  const int steps = bench::sized(50, 5);
  for (auto _ : state) {
    Tally tally(kind, count);
    std::atomic<std::uint32_t> next{first};
    std::vector<std::jthread> runners;
    for (std::uint32_t i = 0; i < parallel; ++i) {
      runners.emplace_back([&] {
        for (std::uint32_t seed = next++; seed < first + count; seed = next++) {
          const DaySettings settings{.kind = kind, .seed = seed, .steps = steps, .speed_factor = 30};
          const DayOutcome outcome = run_day(settings);
          tally.unexpected(settings, outcome);
          tally.record(settings, outcome);
        }
      });
    }
    runners.clear();
    std::fprintf(stderr, "%s: what the days reached\n%s", soak::kind_name(kind).data(), tally.reached().c_str());
    const std::vector<std::uint32_t> failed = tally.failed();
    const std::vector<std::string> below = tally.below_floors(count);
    state.counters["days"] = count;
    state.counters["failed"] = static_cast<double>(failed.size());
    if (!failed.empty() || !below.empty()) {
      state.SkipWithError(fmt::format("failed seeds: {}{}{}",
                                      failed.empty() ? "none" : fmt::format("{}", fmt::join(failed, " ")),
                                      below.empty() ? "" : "; below the floors: ", fmt::join(below, "; "))
                              .c_str());
      return;
    }
  }
}

const bool kRegistered = [] {
  for (const ControllerKind kind : soak::kAllKinds) {
    // Among the tests, whose own days cover every kind, one short day
    // shows that the program still runs.
    if (bench::smoke_run() && kind != ControllerKind::Grbl) continue;
    benchmark::RegisterBenchmark(fmt::format("RandomDays/{}", soak::kind_name(kind)).c_str(), random_days, kind)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace vemro::days
