/*
 * Checks the height map built from a finished grid run: the reordering of the heights, the refusal
 * of unusable data and the JSON form. Heights arrive in probing order and are stored row by row,
 * so the plan is needed to place them. The work offset is optional throughout and is carried along
 * unchanged.
 */
#include "probe/height_map.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "support/float_values.hpp"
#include "support/language_scope.hpp"

namespace vemro::leveling {
namespace {

using vemro::testing::LanguageScope;

using vemro::testing::kNaN;

// Clearance, depth and feed keep their defaults, which must therefore pass validation for the
// dereference to hold.
GridPlan plan_3x2() {
  GridSpec s;
  s.origin = {-5, 2.5};
  s.size = {40, 20};
  s.points = {3, 2};
  return *probe_plan(s);
}

TEST(HeightMapFromContacts, StoresRowByRow) {
  const std::vector<double> heights = {0, 0.1, 0.2, 0.3, 0.4, 0.5};
  const std::array<double, 3> wco = {-100, -50, -20};
  const auto map = HeightMap::from_contacts(plan_3x2(), heights, wco);
  ASSERT_TRUE(map);
  // Probed (0,0) (1,0) (2,0) (2,1) (1,1) (0,1): stored at 0, 1, 2, 5, 4, 3.
  EXPECT_EQ(map->z, (std::vector<double>{0, 0.1, 0.2, 0.5, 0.4, 0.3}));
  EXPECT_EQ(map->version, 1u);
  EXPECT_EQ(map->origin, (std::array<double, 2>{-5, 2.5}));
  EXPECT_EQ(map->points, (std::array<std::uint32_t, 2>{3, 2}));
  EXPECT_EQ(map->wco, wco);
}

// A count that differs from the plan is refused with both numbers, and a height that is not a
// number makes the map unreadable even when the count is right.
TEST(HeightMapFromContacts, Refusals) {
  LanguageScope english("en");
  const std::vector<double> five(5);
  EXPECT_EQ(HeightMap::from_contacts(plan_3x2(), five, std::nullopt).error(), "Incomplete probing: 5 of 6 point(s).");
  const std::vector<double> with_nan = {0, 0, kNaN, 0, 0, 0};
  EXPECT_EQ(HeightMap::from_contacts(plan_3x2(), with_nan, std::nullopt).error(),
            "Unreadable or inconsistent height map.");
  LanguageScope french("fr");
  EXPECT_EQ(HeightMap::from_contacts(plan_3x2(), five, std::nullopt).error(), "Palpage incomplet : 5 point(s) sur 6.");
}

// Starts from a good map and spoils one field at a time. The result of validate is a problem, so
// an empty one means valid and a true one means refused.
TEST(HeightMapValidate, RefusesWhatNoRunMakes) {
  const std::vector<double> heights(6, 0.25);
  const HeightMap good = *HeightMap::from_contacts(plan_3x2(), heights, std::array<double, 3>{0, 0, 0});
  struct Case {
    const char* what;
    void (*change)(HeightMap&);
  };
  const Case kCases[] = {
      {"version 2", [](HeightMap& m) { m.version = 2; }},
      {"31 points", [](HeightMap& m) { m.points[1] = 31; }},
      {"one height short", [](HeightMap& m) { m.z.pop_back(); }},
      {"width 0", [](HeightMap& m) { m.size[0] = 0; }},
      {"origin not a number", [](HeightMap& m) { m.origin[0] = kNaN; }},
      {"offset not a number", [](HeightMap& m) { (*m.wco)[2] = kNaN; }},
  };
  EXPECT_FALSE(good.validate());
  for (const Case& c : kCases) {
    // A fresh copy for each case, so that one change does not carry over into the next.
    HeightMap map = good;
    c.change(map);
    EXPECT_TRUE(map.validate()) << c.what;
  }
}

// Without an offset the wco key is left out altogether instead of being written as null.
TEST(HeightMapJson, WorkOffsetOnlyWhenKnown) {
  const std::vector<double> heights = {0, 0.1, -0.25, 0.3, 0.4, 0.5};
  const auto without = HeightMap::from_contacts(plan_3x2(), heights, std::nullopt);
  EXPECT_EQ(json::to_compact(to_value(*without)),
            R"({"origin":[-5.0,2.5],"points":[3,2],"size":[40.0,20.0],"version":1,"z":[0.0,0.1,-0.25,0.5,0.4,0.3]})");
  auto with = HeightMap::from_contacts(plan_3x2(), heights, std::array<double, 3>{-100, -50.5, -20});
  // A NaN has no JSON number, so it comes out as null. In these outputs the keys stand in
  // alphabetical order, and whole coordinates keep their .0 while counts do not.
  with->z[0] = kNaN;  // written, not validated
  EXPECT_EQ(json::to_compact(to_value(*with)),
            R"({"origin":[-5.0,2.5],"points":[3,2],"size":[40.0,20.0],"version":1,"wco":[-100.0,-50.5,-20.0],)"
            R"("z":[null,0.1,-0.25,0.5,0.4,0.3]})");
}

}  // namespace
}  // namespace vemro::leveling
