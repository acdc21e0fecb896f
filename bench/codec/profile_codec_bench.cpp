/*
 * Times the conversion of one large device profile to and from its machine file text, its API JSON
 * and an already parsed JSON tree. The profile is built on first use and then shared, unchanged,
 * by the benchmarks. Each of them prepares its input and measures its size first, then hands the
 * conversion to a common loop, so that setup stays outside the timing.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "codec/profile_json.hpp"
#include "json/value.hpp"
#include "profiles/catalogue.hpp"
#include "profiles/profile_reader.hpp"

// One profile through every road, in profiles per second: the largest
// catalogue profile with 50 keep-out zones (rectangles, circles and
// 12-point polygons) and 100 macros.
namespace vemro::codec {
namespace {

using profiles::DeviceProfile;
using profiles::KeepOutZone;
using profiles::ZoneShape;

// Size here means the length of the machine file text, so each entry is written out once to
// compare. On a tie the earlier entry stays. A catalogue that cannot be parsed ends the whole
// process, since no benchmark here has an input without it.
DeviceProfile largest_catalogue_profile() {
  auto entries = catalogue::parse(catalogue::builtin_text());
  if (!entries) {
    std::fprintf(stderr, "catalogue: %s\n", entries.error().c_str());
    std::abort();
  }
  DeviceProfile largest;
  std::size_t size = 0;
  for (const auto& entry : *entries) {
    DeviceProfile profile = entry.to_profile();
    const std::size_t text = machine_file_text(profile).size();
    if (text > size) {
      size = text;
      largest = std::move(profile);
    }
  }
  return largest;
}

const DeviceProfile& loaded_profile() {
  static const DeviceProfile profile = [] {
    DeviceProfile p = largest_catalogue_profile();
    // The fixed seed repeats the same draws on each run, which keeps results comparable.
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> coordinate(-400.0, 400.0);
    std::uniform_real_distribution<double> size(5.0, 80.0);
    for (int i = 0; i < 50; ++i) {
      KeepOutZone zone;
      zone.name = "zone " + std::to_string(i);
      // Shapes rotate by index: 17 rectangles, 17 circles and 16 polygons among the 50 zones.
      if (i % 3 == 0) {
        zone.shape = ZoneShape{ZoneShape::Rect{coordinate(rng), coordinate(rng), size(rng), size(rng)}};
      } else if (i % 3 == 1) {
        zone.shape = ZoneShape{ZoneShape::Circle{coordinate(rng), coordinate(rng), size(rng)}};
      } else {
        ZoneShape::Polygon polygon;
        for (int k = 0; k < 12; ++k) polygon.points.push_back({coordinate(rng), coordinate(rng)});
        zone.shape = ZoneShape{std::move(polygon)};
      }
      // Even zones get a top and odd ones leave it unset, so both forms are converted.
      if (i % 2 == 0) zone.top = size(rng);
      zone.margin = size(rng) / 10;
      p.keep_out.push_back(std::move(zone));
    }
    for (int i = 0; i < 100; ++i) {
      // Macro 12 moves to X12 Y24 and gets Ctrl+2. Macros whose index is not a multiple of four
      // have no shortcut.
      p.macros.push_back({"macro " + std::to_string(i),
                          "G53 G0 Z-1\nG90 G0 X" + std::to_string(i) + " Y" + std::to_string(i * 2) + "\nM5",
                          i % 4 == 0 ? std::optional<std::string>("Ctrl+" + std::to_string(i % 10)) : std::nullopt});
    }
    return p;
  }();
  return profile;
}

// Here bytes is the text size of one profile; it is multiplied by the iterations for the byte
// rate, while each iteration counts as one item.
template <class Road>
void run(benchmark::State& state, std::size_t bytes, Road road) {
  for (auto _ : state) road();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteMachineFile(benchmark::State& state) {
  const DeviceProfile& p = loaded_profile();
  run(state, machine_file_text(p).size(), [&] { benchmark::DoNotOptimize(machine_file_text(p)); });
}

void BM_ReadMachineFile(benchmark::State& state) {
  const std::string text = machine_file_text(loaded_profile());
  run(state, text.size(), [&] {
    auto p = read_machine_file(text);
    if (!p) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(p);
  });
}

void BM_WriteApi(benchmark::State& state) {
  const DeviceProfile& p = loaded_profile();
  // Building the tree and printing it are both inside the timed lambda.
  run(state, json::to_compact(api_value(p)).size(), [&] { benchmark::DoNotOptimize(json::to_compact(api_value(p))); });
}

void BM_ReadPutBody(benchmark::State& state) {
  const std::string body = json::to_compact(api_value(loaded_profile()));
  run(state, body.size(), [&] {
    auto p = profile_from_put_body(body);
    if (!p) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(p);
  });
}

// The link reads a command's tree, already parsed.
void BM_ReadLinkValue(benchmark::State& state) {
  // The tree is built before timing. Its compact length only sets the byte rate, as no text is
  // read in the loop.
  const json::Value tree = api_value(loaded_profile());
  run(state, json::to_compact(tree).size(), [&] {
    auto p = profiles::profile_from_json_value(tree);
    if (!p) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(p);
  });
}

BENCHMARK(BM_WriteMachineFile);
BENCHMARK(BM_ReadMachineFile);
BENCHMARK(BM_WriteApi);
BENCHMARK(BM_ReadPutBody);
BENCHMARK(BM_ReadLinkValue);

}  // namespace
}  // namespace vemro::codec
