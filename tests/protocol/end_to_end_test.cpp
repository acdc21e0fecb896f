// A client's road against the simulated GRBL controller through the
// virtual transport: commands in, states out.
#include <gtest/gtest.h>

#include <string>

#include "protocol_harness.hpp"
#include "support/language_scope.hpp"

namespace vemro::vue {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::StateLog;
using testing::text_of;

double axis(const json::Value& state, const char* key, int index) { return state[key][index].get<double>(); }

TEST(EndToEnd, SpindleJogHomeAndAJobReadBackInTheState) {
  vemro::testing::LanguageScope english("en");
  const auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  auto machine = testing::simulated_grbl(profile, /*homing=*/true, /*speed=*/20);
  auto link = testing::start_virtual_link(machine, profile);
  ASSERT_TRUE(link);
  StateLog states(*link);
  ASSERT_TRUE(
      states.wait_for([&](const json::Value& s) { return s["link"] == "connected" && states.has_event("settings"); },
                      10s, "connected"));
  EXPECT_EQ(states.last()["target"], "sim");
  EXPECT_EQ(states.last()["firmware"], "GRBL");

  // Homing first: the controller asks for it.
  ASSERT_EQ(text_of(run(*link, "home")), "null");
  ASSERT_TRUE(
      states.wait_for([&](const json::Value& s) { return s["home"] == true && s["state"] == "idle"; }, 10s, "homed"));
  EXPECT_TRUE(states.has_event("homed"));
  EXPECT_TRUE(states.has_console("$H"));

  // The spindle, with the confirmation asked just before.
  const auto asked = run(*link, "ask", R"({"action": "spindle_on"})");
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ((*asked)["action"], "spindle_on");
  const std::string number = std::to_string((*asked)["id"].get<std::uint64_t>());
  ASSERT_EQ(text_of(run(*link, "spindle_on", R"({"rpm": 8000, "confirmation": )" + number + "}")), "null");
  ASSERT_TRUE(states.wait_for([](const json::Value& s) { return s["spindle"] == "cw"; }, 10s, "spindle on"));
  EXPECT_TRUE(states.has_console("M3 S8000"));
  EXPECT_EQ(text_of(run(*link, "spindle_on", R"({"rpm": 8000, "confirmation": )" + number + "}")),
            "error: confirmation missing, expired or already used: ask for it again");
  ASSERT_EQ(text_of(run(*link, "spindle_off")), "null");
  ASSERT_TRUE(states.wait_for([](const json::Value& s) { return s["spindle"] == "off"; }, 10s, "spindle off"));

  // A jog of 10 mm on X, away from the corner where homing left the tool.
  const double x = axis(states.last(), "work", 0);
  ASSERT_EQ(text_of(run(*link, "jog", R"({"dx": 10, "dy": 0, "dz": 0, "feed": 3000})")), "null");
  ASSERT_TRUE(states.wait_for(
      [&](const json::Value& s) { return s["state"] == "idle" && std::abs(axis(s, "work", 0) - (x + 10)) < 1e-6; }, 10s,
      "jogged"));

  // A short job, from its confirmation to its end.
  const auto start = run(*link, "ask", R"({"action": "start_job"})");
  ASSERT_TRUE(start);
  const std::string job =
      R"({"file": "square.nc", "gcode": "G21 G91\nM3 S5000\nG1 X5 F2000\nG1 Y5\nG1 X-5\nG1 Y-5\nM5\n",)";
  const auto started =
      run(*link, "start_job", job + R"( "confirmation": )" + std::to_string((*start)["id"].get<std::uint64_t>()) + "}");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(json::to_compact(*started), R"({"lines":7,"stops":0,"warnings":[]})");
  bool shown = false;  // a state showed the job streaming
  ASSERT_TRUE(states.wait_for(
      [&](const json::Value& s) {
        if (s["job"].is_object() && s["job"]["file"] == "square.nc" && s["job"]["total"] == 7) shown = true;
        return states.has_event("job_finished");
      },
      20s, "the job's end"));
  EXPECT_TRUE(shown);
  bool completed = false;
  for (const auto& event : states.news("events")) {
    if (event["kind"] == "job_started") {
      EXPECT_EQ(event["lines"], 7);
    }
    if (event["kind"] == "job_finished") completed = event["completed"].get<bool>();
  }
  EXPECT_TRUE(completed);
  ASSERT_TRUE(states.wait_idle("idle after the job"));
  EXPECT_TRUE(states.last()["job"].is_null());
  EXPECT_NEAR(axis(states.last(), "work", 0), x + 10, 1e-6);
  EXPECT_TRUE(states.news("incidents").empty()) << states.news("incidents").dump();

  // The simulated machine drew all of it: the homing, the jog and the
  // job's four sides, seven numbers a move.
  const auto trace = run(*link, "trace", R"({"from": 0})");
  ASSERT_TRUE(trace) << trace.error();
  const std::uint64_t recorded = (*trace)["next"].get<std::uint64_t>();
  ASSERT_GE(recorded, 6u);
  EXPECT_EQ((*trace)["segments"].size(), 7 * recorded);
  EXPECT_EQ(text_of(run(*link, "trace", R"({"from": )" + std::to_string(recorded + 5) + "}")),
            R"({"next":)" + std::to_string(recorded) + R"(,"segments":[]})");
  const auto last = run(*link, "trace", R"({"from": )" + std::to_string(recorded - 1) + "}");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["segments"],
            json::Value(std::vector<json::Value>((*trace)["segments"].end() - 7, (*trace)["segments"].end())));

  // The client sets how fast the simulation runs.
  ASSERT_EQ(text_of(run(*link, "virtual_speed", R"({"speed": 50})")), "null");
  EXPECT_EQ(machine->speed_factor(), 50);
}

}  // namespace
}  // namespace vemro::vue
