// The station's part of the machine's state.
#include "station/station_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "probe/grid.hpp"
#include "station/station.hpp"
#include "support/language_scope.hpp"

namespace vemro::station {
namespace {

// Checks the JSON that the station and a probing grid session give for the machine's state: a
// whole object against a golden file, then single fields before and after a failure.
nlohmann::json golden(std::string_view name) {
  std::ifstream file(std::string(VEMRO_STATION_GOLDEN) + "/" + std::string(name));
  std::stringstream text;
  text << file.rdbuf();
  // A file that cannot be opened leaves the text empty, and parse then throws, so the test fails
  // rather than comparing with nothing.
  return nlohmann::json::parse(text.str());
}

TEST(StationState, AnEmptyStationWritesNullsEmptyListsAndFalse) {
  profiles::DeviceProfile profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  nlohmann::json state = {{"probe", 1}};  // a key already there is replaced
  Station(profile).write_state(state);
  EXPECT_EQ(state, golden("empty_station.json"));

  profile.tool_setter = profiles::ToolSetter{};
  nlohmann::json with_setter = nlohmann::json::object();
  Station(profile).write_state(with_setter);
  EXPECT_EQ(with_setter["tool_setter"], true);
}

TEST(StationState, SessionsShowTheirPhaseAndWhatIsDone) {
  vemro::testing::LanguageScope english("en");
  profiles::GridSpec spec;
  // 3 by 2 makes the 6 expected below, both as the total and as the length of the point list.
  spec.points = {3, 2};
  auto plan = leveling::probe_plan(spec);
  ASSERT_TRUE(plan) << plan.error();
  probe::GridSession grid(std::move(*plan));
  const auto ready = grid_json(grid);
  EXPECT_EQ(ready["phase"], "ready");
  EXPECT_EQ(ready["total"], 6);
  EXPECT_EQ(ready["current"], nullptr);
  EXPECT_EQ(ready["points"].size(), 6u);
  EXPECT_EQ(ready["map"], nullptr);

  // The session fails straight from ready, without a contact; the earlier JSON is a copy, so it is
  // built again.
  grid.fail("probing cancelled");
  const auto failed = grid_json(grid);
  EXPECT_EQ(failed["phase"], "failed");
  EXPECT_EQ(failed["message"], "probing cancelled");
}

}  // namespace
}  // namespace vemro::station
