#include "checks/cleared_material.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace vemro::preflight {
namespace {

using machine::Axes;

ClearedMaterial with_tools(std::vector<ToolDiameter> tools) { return tool_diameters(tools); }

void cut(ClearedMaterial& m, std::vector<Axes> points, double top = 0.0) { m.add_cut(points, top); }

TrackedPosition at(double x, double y, double z) { return TrackedPosition::known(x, y, z); }

TEST(ClearedMaterialTools, TableKeepsValidEntriesAndMountsTheFirstTool) {
  const double nan = std::nan("");
  auto m = with_tools({{3, 6.0}, {1, -2.0}, {2, nan}, {3, 4.0}, {5, 10.0}});
  EXPECT_TRUE(m.tool_table_known());
  EXPECT_EQ(m.tool_table().size(), 2u);
  EXPECT_EQ(m.tool_table().at(3), 4.0);  // the smaller of the two entries for 3
  EXPECT_EQ(m.smallest_diameter(), 4.0);
  EXPECT_EQ(m.current_radius(), 2.0);

  // The first listed tool has no valid entry: no radius, though the table is known.
  auto first_invalid = with_tools({{1, 0.0}, {2, 6.0}});
  EXPECT_TRUE(first_invalid.tool_table_known());
  EXPECT_FALSE(first_invalid.current_radius());

  auto none = with_tools({{1, -1.0}});
  EXPECT_FALSE(none.tool_table_known());
  EXPECT_FALSE(none.current_radius());
}

TEST(ClearedMaterialTools, TWordsAndStopsChooseTheRadius) {
  auto m = with_tools({{1, 6.0}, {2, 2.0}});
  struct Case {
    double value;
    std::optional<double> radius;
  };
  const Case cases[] = {{2, 1.0},          {1, 3.0},           {1.5, std::nullopt},
                        {7, std::nullopt}, {-1, std::nullopt}, {4294967296.0, std::nullopt}};
  for (const auto& c : cases) {
    m.select_tool(c.value);
    EXPECT_TRUE(m.tool_named());
    EXPECT_EQ(m.current_radius(), c.radius) << c.value;
  }

  // A stop after a cut with no tool named: any tool of the table may be mounted.
  m.select_tool(1);
  cut(m, {{0, 0, -1}, {1, 0, -1}});
  EXPECT_FALSE(m.tool_named());
  m.stop_without_named_tool();
  EXPECT_EQ(m.current_radius(), 1.0);
  // A tool named before the stop keeps its radius.
  m.select_tool(1);
  m.stop_without_named_tool();
  EXPECT_EQ(m.current_radius(), 3.0);
}

TEST(ClearedMaterialCuts, PiecesOfAtMostTwoMillimetresWithThreeQuartersOfTheRadius) {
  auto m = with_tools({{1, 6.0}});
  cut(m, {{0, 0, -2}, {5, 0, -2}, {5, 0, -4}});
  ASSERT_EQ(m.capsule_count(), 4u);  // 3 pieces of 5/3 mm, then the plunge
  const auto capsules = m.capsules();
  ASSERT_EQ(capsules.size(), 4u);
  EXPECT_EQ(capsules[0].radius, 2.25);
  EXPECT_NEAR(capsules[0].end[0], 5.0 / 3.0, 3e-7);
  EXPECT_EQ(capsules[1].start, capsules[0].end);
  EXPECT_EQ(capsules[3].start, (Axes{5, 0, -2}));
  EXPECT_EQ(capsules[3].end, (Axes{5, 0, -4}));

  // Above the stock top, not finite or too long: nothing recorded.
  const double inf = std::numeric_limits<double>::infinity();
  cut(m, {{0, 0, 1}, {5, 0, 0}});
  cut(m, {{0, 0, -1}, {inf, 0, -1}});
  cut(m, {{0, 0, -1}, {100001, 0, -1}});
  cut(m, {{0, 0, -1}});
  EXPECT_EQ(m.capsule_count(), 4u);
}

TEST(ClearedMaterialCuts, RapidsThroughAPocket) {
  auto m = with_tools({{1, 6.0}});  // capsule radius 2.25
  cut(m, {{0, 0, -2}, {40, 0, -2}, {40, 10, -2}});
  struct Case {
    TrackedPosition start, end;
    bool hits;
  };
  const Case cases[] = {
      {at(2, 0, -1), at(38, 0, -1), false},       // inside the pocket's path
      {at(2, 0, -3), at(38, 0, -3), true},        // below its floor
      {at(2, 3.25, -1), at(38, 3.25, -1), true},  // 1 mm beyond the capsule radius
      {at(2, 2.2, -1), at(38, 2.2, -1), false},
      {at(20, 0, -1), at(20, 0, -1), false},
      {at(20, 0, 2), at(20, 0, -1), false},   // plunge into the cut
      {at(20, 0, 2), at(20, 0, -2.5), true},  // below the cut
      {at(60, 0, 1), at(80, 0, 1), false},    // above the stock
      {at(2, 0, -1), TrackedPosition{{38.0, 0.0, std::nullopt}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rapid_hits_stock(c.start, c.end, m, 0.0), c.hits)
        << c.start[0].value_or(-1) << "," << c.start[1].value_or(-1) << "," << c.start[2].value_or(-1);
  }
}

TEST(ClearedMaterialCuts, WithoutATableEveryRapidBelowTheTopHits) {
  auto m = with_tools({});
  cut(m, {{0, 0, -2}, {40, 0, -2}});
  EXPECT_EQ(m.capsule_count(), 0u);
  EXPECT_TRUE(rapid_hits_stock(at(2, 0, -1), at(38, 0, -1), m, 0.0));
  EXPECT_TRUE(rapid_hits_stock(at(2, 0, 1), at(38, 0, 1), m, 0.0));  // the table decides alone
}

TEST(ClearedMaterialCuts, UnknownToolAndNewOriginForgetCuts) {
  auto m = with_tools({{1, 6.0}});
  m.set_origin(Axes{10, 10, 0});
  cut(m, {{0, 0, -2}, {40, 0, -2}});
  m.set_origin(Axes{10, 10, 0});
  EXPECT_FALSE(rapid_hits_stock(at(2, 0, -1), at(38, 0, -1), m, 0.0));
  m.set_origin(Axes{0, 10, 0});
  EXPECT_EQ(m.capsule_count(), 0u);
  EXPECT_TRUE(rapid_hits_stock(at(2, 0, -1), at(38, 0, -1), m, 0.0));
  m.set_origin(std::nullopt);
  EXPECT_EQ(m.origin(), std::nullopt);

  m.select_tool(9);
  cut(m, {{0, 0, -2}, {40, 0, -2}});
  EXPECT_EQ(m.capsule_count(), 0u);
}

TEST(ClearedMaterialArcs, ChordsWithinTheToleranceAndFullTurns) {
  // A full circle G2 I5 from (0, 0): radius 5, start = end.
  const double step = 2.0 * std::acos(1.0 - 0.05 / 5.0);
  const auto full = arc_points({0, 0, -1}, {0, 0, -1}, 0, 1, 5, 0, true);
  ASSERT_EQ(full.size(), static_cast<size_t>(std::ceil(2 * std::numbers::pi / step)) + 1);
  EXPECT_EQ(full.front(), (Axes{0, 0, -1}));
  EXPECT_EQ(full.back(), (Axes{0, 0, -1}));
  for (const Axes& p : full) EXPECT_NEAR(std::hypot(p[0] - 5, p[1]), 5.0, 1e-9);
  // Clockwise from (0,0) around (5,0) goes up first (towards +Y).
  EXPECT_GT(full[1][1], 0.0);

  // A quarter in the XZ plane (G18) with Y moving linearly.
  const auto quarter = arc_points({10, 0, 0}, {0, 4, 10}, 2, 0, 0, 0, false);
  for (size_t k = 1; k + 1 < quarter.size(); ++k) {
    EXPECT_NEAR(std::hypot(quarter[k][0], quarter[k][2]), 10.0, 1e-9);
    EXPECT_GT(quarter[k][1], quarter[k - 1][1]);
  }
  EXPECT_EQ(quarter.back(), (Axes{0, 4, 10}));

  // No radius: the two ends.
  EXPECT_EQ(arc_points({1, 1, 0}, {2, 2, 0}, 0, 1, 1, 1, true).size(), 2u);
  // A radius within the tolerance is one chord; a huge one is capped at 4096.
  EXPECT_EQ(arc_points({0, 0, 0}, {0, 0, 0}, 0, 1, 0.01, 0, true).size(), 2u);
  EXPECT_EQ(arc_points({0, 0, 0}, {0, 0, 0}, 0, 1, 1e7, 0, true).size(), 4097u);
}

// The model against a plain scan of every capsule, on random short jobs:
// the cell index and its shortcuts must not change any answer.
bool brute_force_removed(const std::vector<Capsule>& capsules, const Axes& p) {
  for (const Capsule& cap : capsules) {
    const double dx = cap.end[0] - cap.start[0];
    const double dy = cap.end[1] - cap.start[1];
    double t = 0;
    double floor = std::min(cap.start[2], cap.end[2]);
    if (dx * dx + dy * dy > 1e-12) {
      t = std::clamp(((p[0] - cap.start[0]) * dx + (p[1] - cap.start[1]) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
      floor = cap.start[2] + t * (cap.end[2] - cap.start[2]);
    }
    const double d = std::hypot(p[0] - (cap.start[0] + t * dx), p[1] - (cap.start[1] + t * dy));
    if (d <= cap.radius && p[2] + 1e-6 >= floor) return true;
  }
  return false;
}

TEST(ClearedMaterialCrossCheck, IndexAgreesWithAScanOfEveryCapsule) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> coord(-30.0, 30.0);
  std::uniform_real_distribution<double> depth(-4.0, 0.5);
  std::uniform_int_distribution<int> pick(0, 9);
  int disagreements = 0;
  int in_stock = 0;
  int removed = 0;
  for (int job = 0; job < 60; ++job) {
    // A huge cutter now and then exercises the coarse levels of the index.
    auto m = with_tools({{1, 6.0}, {2, 1.0}, {3, 400.0}, {4, 2e21}});
    Axes pos{coord(rng), coord(rng), depth(rng)};
    for (int move = 0; move < 25; ++move) {
      const int kind = pick(rng);
      if (kind == 0) m.select_tool(1 + pick(rng) % 4);
      Axes next{pos[0] + coord(rng) / 3, pos[1] + coord(rng) / 3, depth(rng)};
      if (kind < 7) {
        cut(m, {pos, next});
      } else {
        auto arc = arc_points(pos, next, 0, 1, pos[0] + 3, pos[1], kind == 8);
        m.add_cut(arc, 0.0);
      }
      pos = next;
    }
    const std::vector<Capsule> capsules = m.capsules();
    ASSERT_EQ(capsules.size(), m.capsule_count());
    for (int q = 0; q < 300; ++q) {
      const Axes a{coord(rng), coord(rng), depth(rng)};
      const Axes b{a[0] + coord(rng) / 10, a[1] + coord(rng) / 10, a[2]};
      const bool model = m.point_in_stock(a, b, 1, 2, 0.0);
      const Axes mid{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, a[2]};
      const bool brute = mid[2] < -1e-6 && !brute_force_removed(capsules, mid);
      disagreements += model != brute;
      in_stock += brute;
      removed += mid[2] < -1e-6 && !brute;
      // A whole path is clear exactly when each of its samples is.
      bool each_clear = true;
      const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
      const auto n = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(2 * length)));
      for (uint64_t i = 0; i <= n; ++i) each_clear = each_clear && !m.point_in_stock(a, b, i, n, 0.0);
      disagreements += m.path_is_clear(a, b, 0.0) != each_clear;
    }
  }
  EXPECT_EQ(disagreements, 0);
  // The random jobs reach both answers often enough to mean something.
  EXPECT_GT(in_stock, 1000);
  EXPECT_GT(removed, 1000);
}

// A large model, of scattered pieces, fills many blocks of every store:
// each piece is kept as cut (to the 2.4e-7 mm of the points) and the index
// still agrees with a scan of them all.
TEST(ClearedMaterialCrossCheck, ALargeModelKeepsEveryPieceAndAgrees) {
  std::mt19937_64 rng(1616);
  std::uniform_real_distribution<double> coord(0.0, 1000.0);
  std::uniform_real_distribution<double> step(-1.4, 1.4);  // one piece each: at most 2 mm long
  std::uniform_real_distribution<double> depth(-4.0, -0.5);
  auto m = with_tools({{1, 6.0}});
  std::vector<Capsule> cut_pieces;
  for (int piece = 0; piece < 60000; ++piece) {
    const Axes a{coord(rng), coord(rng), depth(rng)};
    const Axes b{a[0] + step(rng), a[1] + step(rng), depth(rng)};
    cut(m, {a, b});
    cut_pieces.push_back(Capsule{a, b, 0.75 * 3.0});
  }
  const std::vector<Capsule> kept = m.capsules();
  ASSERT_EQ(kept.size(), cut_pieces.size());
  int strayed = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    for (int axis = 0; axis < 3; ++axis) {
      strayed += std::abs(kept[k].start[axis] - cut_pieces[k].start[axis]) > 2.4e-7;
      strayed += std::abs(kept[k].end[axis] - cut_pieces[k].end[axis]) > 2.4e-7;
    }
    strayed += kept[k].radius != cut_pieces[k].radius;
  }
  EXPECT_EQ(strayed, 0);
  // A piece that covers a point starts within 2 mm plus its radius of it:
  // the scan reads the pieces that start less than 5 mm away in X.
  std::vector<Capsule> by_x = kept;
  std::sort(by_x.begin(), by_x.end(), [](const Capsule& l, const Capsule& r) { return l.start[0] < r.start[0]; });
  int disagreements = 0;
  int removed = 0;
  for (int q = 0; q < 200; ++q) {
    const Axes p{coord(rng), coord(rng), depth(rng)};
    const auto first = std::partition_point(by_x.begin(), by_x.end(),
                                            [&](const Capsule& c) { return c.start[0] < p[0] - 5.0; });
    const auto last = std::partition_point(first, by_x.end(), [&](const Capsule& c) { return c.start[0] < p[0] + 5.0; });
    const bool brute = brute_force_removed(std::vector<Capsule>(first, last), p);
    disagreements += m.point_in_stock(p, p, 0, 1, 0.0) == brute;
    removed += brute;
  }
  EXPECT_EQ(disagreements, 0);
  EXPECT_GT(removed, 20);
}

}  // namespace
}  // namespace vemro::preflight
