// The dry run of a large pocketing job, with and without keep-out zones, and
// the keep-out check of one jog. Inputs are generated here (fixed seed).
//
//   checks_bench --benchmark_filter=DryRun   # 64 MiB job: 0.6 s, 1 s with ten zones
//   checks_bench --benchmark_filter=Jog      # 50 zones: 50 µs
//
// "model_MiB" is the memory the cleared-material model holds at the end
// (at most 40 MiB for this job).
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "checks/keepout_check.hpp"
#include "checks/preflight.hpp"
#include "smoke.hpp"

namespace vemro::preflight {
namespace {

using machine::Axes;
using machine::MachineSnapshot;
using profiles::KeepOutZone;
using profiles::ZoneShape;

const size_t kJobBytes = vemro::bench::sized(size_t{64} << 20, size_t{1} << 20);

// Pocket layout: a grid of 60 x 40 mm pockets, 70 x 50 mm apart, from
// work (0, 0); cleared in 0.5 mm passes down to 4 mm with a 6 mm cutter.
constexpr double kPocketWidth = 60.0;
constexpr double kPocketHeight = 40.0;
constexpr double kPitchX = 70.0;
constexpr double kPitchY = 50.0;
constexpr int kColumns = 16;
constexpr double kStepover = 2.5;

void add_number(std::string& out, char letter, double value) {
  out += letter;
  char buffer[32];
  int n = std::snprintf(buffer, sizeof buffer, "%.3f", value);
  while (n > 0 && buffer[n - 1] == '0') --n;
  if (n > 0 && buffer[n - 1] == '.') --n;
  out.append(buffer, static_cast<size_t>(n));
}

// CAM-style output: zigzag rows of short feed moves (0.8 to 1.6 mm, as an
// adaptive toolpath writes them), half-circle G2/G3 turns between rows, and
// for each new pass a rapid back to the pocket's corner just above the floor
// that the previous pass left: through material already removed.
std::string pocketing_job(size_t bytes) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> step(0.8, 1.6);
  std::uniform_real_distribution<double> wobble(-0.02, 0.02);
  std::string job;
  job.reserve(bytes + 4096);
  job += "(Vemro benchmark pocketing job)\nG21 G90 G17 G54\nT1 M6\nS18000 M3\nG0 Z5\n";
  for (int pocket = 0; job.size() < bytes; ++pocket) {
    const int cell = pocket % (kColumns * kColumns);
    const double x0 = (cell % kColumns) * kPitchX + 5.0;
    const double y0 = (cell / kColumns) * kPitchY + 5.0;
    fmt::format_to(std::back_inserter(job), "(Operation {} - Pocket)\n", pocket + 1);
    job += "G0 ";
    add_number(job, 'X', x0);
    job += ' ';
    add_number(job, 'Y', y0);
    job += "\nG0 Z1\n";
    for (double depth = 0.5; depth <= 4.0 && job.size() < bytes; depth += 0.5) {
      if (depth > 0.5) {
        // Back to the corner inside the cleared pocket, then down.
        job += "G0 ";
        add_number(job, 'Z', -depth + 0.6);
        job += "\nG0 ";
        add_number(job, 'X', x0);
        job += ' ';
        add_number(job, 'Y', y0);
        job += '\n';
      }
      job += "G1 ";
      add_number(job, 'Z', -depth);
      job += " F300\nF1200\n";
      double y = y0;
      bool forward = true;
      for (int row = 0; y + kStepover <= y0 + kPocketHeight; ++row) {
        double x = forward ? x0 : x0 + kPocketWidth;
        const double end = forward ? x0 + kPocketWidth : x0;
        while (forward ? x < end : x > end) {
          x = forward ? std::min(end, x + step(rng)) : std::max(end, x - step(rng));
          job += "G1 ";
          add_number(job, 'X', x);
          job += ' ';
          add_number(job, 'Y', y + wobble(rng));
          job += '\n';
        }
        // Half-circle turn up to the next row.
        job += forward ? "G3 " : "G2 ";
        add_number(job, 'X', x);
        job += ' ';
        add_number(job, 'Y', y + kStepover);
        job += " I0 ";
        add_number(job, 'J', kStepover / 2);
        job += '\n';
        y += kStepover;
        forward = !forward;
      }
    }
    job += "G0 Z5\n";
  }
  job += "M5\nG0 Z5\nM30\n";
  return job;
}

MachineSnapshot big_machine() {
  MachineSnapshot s;
  s.travel = Axes{1200, 900, 120};
  s.machine_position = Axes{-550, -450, -5};
  s.work_offsets[0] = Axes{-1150, -850, -100};
  s.homed = true;
  s.homing_enabled = true;
  s.work_zero_set = {true, true, true};
  s.pause_at_tool_change = true;
  return s;
}

JobCheckRequest tool_table() {
  JobCheckRequest request;
  request.tools = {{1, 6.0}, {2, 3.0}, {3, 12.0}};
  return request;
}

const std::string& job() {
  static const std::string text = pocketing_job(kJobBytes);
  return text;
}

// Ten zones as a table holds them: clamps along the stock's edges, a vice
// jaw, a round fixture pin, and a 1000-point outline of a fence that runs
// along two sides of the table with its box over most of the job.
std::vector<KeepOutZone> ten_zones() {
  const Axes origin = big_machine().work_offsets[0].value();
  std::vector<KeepOutZone> zones;
  const auto rect = [&](double x, double y, double w, double h, std::optional<double> top) {
    KeepOutZone z;
    z.shape = ZoneShape{ZoneShape::Rect{origin[0] + x, origin[1] + y, w, h}};
    z.top = top;
    z.top_reference = origin[2];
    z.margin = 2.0;
    zones.push_back(z);
  };
  for (int k = 0; k < 4; ++k) rect(-40.0, 100.0 + 180.0 * k, 30.0, 20.0, 15.0);  // left clamps
  for (int k = 0; k < 3; ++k) rect(200.0 + 300.0 * k, -40.0, 20.0, 30.0, 15.0);  // front clamps
  rect(1125.0, 300.0, 40.0, 120.0, std::nullopt);                                // vice jaw
  KeepOutZone pin;
  pin.shape = ZoneShape{ZoneShape::Circle{origin[0] + 1140.0, origin[1] + 20.0, 6.0}};
  zones.push_back(pin);
  // The fence: an L along the back and the right of the stock, 15 mm wide,
  // traced with a wavy outer edge: 500 points out, 500 points back.
  const auto trace = [&](std::array<profiles::Point, 3> corners, int count, double wave,
                         std::vector<profiles::Point>& out) {
    const double first = std::hypot(corners[1].x - corners[0].x, corners[1].y - corners[0].y);
    const double total = first + std::hypot(corners[2].x - corners[1].x, corners[2].y - corners[1].y);
    for (int k = 0; k < count; ++k) {
      const double along = total * k / (count - 1);
      const auto& [a, b] = along <= first ? std::pair(corners[0], corners[1]) : std::pair(corners[1], corners[2]);
      const double f = along <= first ? along / first : (along - first) / (total - first);
      const double w = wave * std::sin(along / 7.0);
      out.push_back({origin[0] + a.x + f * (b.x - a.x) + w, origin[1] + a.y + f * (b.y - a.y) + w});
    }
  };
  std::vector<profiles::Point> fence;
  trace({{{-20, 830}, {1150, 830}, {1150, 80}}}, 500, 0.5, fence);
  trace({{{1135, 80}, {1135, 815}, {-20, 815}}}, 500, 0.0, fence);
  KeepOutZone wall;
  wall.name = "Fence";
  wall.shape = ZoneShape{ZoneShape::Polygon{fence}};
  wall.margin = 3.0;
  zones.push_back(wall);
  std::vector<KeepOutZone> normal;
  for (auto& z : zones) normal.push_back(KeepOutZone::normalize(z).value());
  return normal;
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void run_dry_run(benchmark::State& state, const MachineSnapshot& snapshot) {
  const std::string& text = job();
  const JobCheckRequest request = tool_table();
  size_t model_bytes = 0;
  size_t capsules = 0;
  size_t findings = 0;
  std::string verdict;
  for (auto _ : state) {
    ClearedMaterial material = tool_diameters(request.tools);
    PreflightReport report = simulate(text, snapshot, material, request);
    model_bytes = material.memory_bytes();
    capsules = material.capsule_count();
    findings = report.findings.size();
    verdict = keepout::outcome_word(report.keep_out.outcome());
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["model_MiB"] = static_cast<double>(model_bytes) / (1 << 20);
  state.counters["capsules"] = static_cast<double>(capsules);
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["max_rss_MiB"] = static_cast<double>(max_rss_kib()) / 1024.0;
  state.SetLabel(fmt::format("{} MiB job, zones {}", text.size() >> 20, verdict));
}

void BM_DryRun64MiB(benchmark::State& state) { run_dry_run(state, big_machine()); }
BENCHMARK(BM_DryRun64MiB)->Unit(benchmark::kMillisecond)->Iterations(vemro::bench::sized(3, 1));

void BM_DryRun64MiBTenZones(benchmark::State& state) {
  MachineSnapshot snapshot = big_machine();
  snapshot.machine_zones = ten_zones();
  run_dry_run(state, snapshot);
}
BENCHMARK(BM_DryRun64MiBTenZones)->Unit(benchmark::kMillisecond)->Iterations(vemro::bench::sized(3, 1));

// Fifty zones spread over the table, some of them along the jog's way.
MachineSnapshot jog_machine() {
  MachineSnapshot s = big_machine();
  s.manual = true;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> x(-1150.0, -20.0);
  std::uniform_real_distribution<double> y(-850.0, -20.0);
  for (int k = 0; k < 50; ++k) {
    KeepOutZone z;
    z.name = fmt::format("Zone {}", k + 1);
    const double cx = x(rng);
    const double cy = k % 5 == 0 ? -400.0 + k : y(rng);  // every fifth one near the jog's line
    if (k % 3 == 0) {
      z.shape = ZoneShape{ZoneShape::Circle{cx, cy, 8.0}};
    } else if (k % 3 == 1) {
      z.shape = ZoneShape{ZoneShape::Rect{cx, cy, 25.0, 12.0}};
    } else {
      std::vector<profiles::Point> points;
      for (int p = 0; p < 12; ++p) {
        const double a = p * std::numbers::pi / 6.0;
        points.push_back({cx + 10.0 * std::cos(a), cy + (p % 2 ? 6.0 : 10.0) * std::sin(a)});
      }
      z.shape = ZoneShape{ZoneShape::Polygon{points}};
    }
    z.top = 20.0;
    z.top_reference = -100.0;
    s.machine_zones.push_back(KeepOutZone::normalize(z).value());
  }
  return s;
}

// What the driver does for each continuous jog: build a check, ask it.
void BM_JogFiftyZones(benchmark::State& state) {
  const MachineSnapshot snapshot = jog_machine();
  const std::optional<Axes> position = Axes{-1100.0, -400.0, -95.0};
  double allowed = 0;
  for (auto _ : state) {
    auto check = keepout::check_job_from_modal(snapshot, {});
    auto result = keepout::check_jog(*check, position, 0, true, 1000.0);
    allowed = result.value_or(-1);
    benchmark::DoNotOptimize(result);
  }
  state.counters["allowed_mm"] = allowed;
}
BENCHMARK(BM_JogFiftyZones)->Unit(benchmark::kMicrosecond);

// The jog question alone, on a check already built.
void BM_JogFiftyZonesCheckOnly(benchmark::State& state) {
  const MachineSnapshot snapshot = jog_machine();
  const std::optional<Axes> position = Axes{-1100.0, -400.0, -95.0};
  auto check = *keepout::check_job_from_modal(snapshot, {});
  for (auto _ : state) {
    auto result = keepout::check_jog(check, position, 0, true, 1000.0);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_JogFiftyZonesCheckOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vemro::preflight
