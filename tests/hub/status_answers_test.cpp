#include "hub/status_answers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "memory_machine.hpp"
#include "support/language_scope.hpp"

namespace vemro::hub {
namespace {

using nlohmann::json;

// An nlohmann object iterates in key order by default, so the result is sorted whatever order the
// answer was built in.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Compared as a whole and in order: a key added to the status has to be entered here at its
// alphabetical place.
const std::vector<std::string> kStatusKeys = {"alarm",         "api",         "confirm",         "error",   "headless",
                                              "homed",         "hub",         "interrupted",     "job",     "link",
                                              "machine",       "name",        "pendant",         "service", "spindle",
                                              "spindle_speed", "state",       "stop_on_its_way", "target",  "tool",
                                              "tool_change",   "tool_setter", "virtual",         "work"};

TEST(StatusAnswers, StandInForTheMachineBeforeAnythingIsStored) {
  HubState state("Atelier", "Atelier", true, 1);
  const json status = service::status(state, "tab");
  // The reads below index a const object, which nlohmann defines only for keys that exist; this
  // comparison shows that they do.
  EXPECT_EQ(keys_of(status), kStatusKeys);
  EXPECT_EQ(status["link"], "connecting");
  EXPECT_EQ(status["target"], "");
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["homed"], false);
  EXPECT_EQ(status["pendant"], false);
  EXPECT_EQ(status["hub"]["profile"], profiles::DeviceProfile::builtin_3018().name);

  const json view = service::view(state, "tab", 0);
  json expected = service::machine_json(state.profile(), std::nullopt);
  expected["seq"] = 0;
  expected["hub"] = service::hub_json(state, "tab");
  EXPECT_EQ(view, expected);
}

// While no link is up (before the first attempt, after a loss), the
// answers carry the station part made for the machine information.
TEST(StatusAnswers, ShowTheStationOfTheProfileWhileNoLinkIsUp) {
  HubState state("Atelier", "Atelier", true, 1);
  auto profile = profiles::DeviceProfile::builtin_3018();
  profile.tool_setter = profiles::ToolSetter{};
  state.set_profile(profile, "no USB CNC");
  // Turn 0 has seen no link at all and reports the error given with the profile; turn 1 follows a
  // link that was set and removed, and reports the reason given for its removal.
  for (int turn = 0; turn < 2; ++turn) {
    json status = service::status(state, "tab");
    EXPECT_EQ(status["tool_setter"], true) << turn;
    EXPECT_EQ(status["interrupted"], nullptr) << turn;
    json view = service::view(state, "tab", 0);
    EXPECT_EQ(view["tool_setter"], true) << turn;
    EXPECT_EQ(view["settings_ready"], false) << turn;
    EXPECT_EQ(view["sd_files"], json::array()) << turn;
    // Indexing a non-const object adds a missing key as null, so only contains can show that the
    // key was sent.
    EXPECT_TRUE(view.contains("interrupted")) << turn;
    EXPECT_EQ(view["error"], turn == 0 ? "no USB CNC" : "cable") << turn;
    // A link comes and goes.
    state.set_link(testing::memory_link(profile), std::nullopt);
    state.set_link(nullptr, "cable");
  }
}

// A STOP on its way to a board that has not taken it leaves the state as
// it was and no alarm: a pendant polling the status saw "idle" while the
// machine could still move.
TEST(StatusAnswers, CopyOnlyTheirKeysOfTheStoredMachine) {
  HubState state("Atelier", "Atelier", true, 1);
  const std::string on_its_way =
      "STOP on its way: the Marlin board, without the emergency parser, reads it after the line in hand; the "
      "machine may still move until the board says it has halted";
  // The stored "home" comes out as "homed" in the status, while travel and console are left out of
  // it. Keys missing here, such as the job, are still answered.
  state.tick({{"link", "connected"},
              {"home", true},
              {"state", "idle"},
              {"alarm", nullptr},
              {"stop_on_its_way", on_its_way},
              {"travel", {1, 2, 3}},
              {"console", json::array({{{"kind", "info"}, {"text", "a"}}})}},
             1);
  const json status = service::status(state, "tab");
  EXPECT_EQ(keys_of(status), kStatusKeys);
  EXPECT_EQ(status["homed"], true);
  EXPECT_EQ(status["state"], "idle");
  EXPECT_EQ(status["stop_on_its_way"], on_its_way);
  EXPECT_EQ(status["job"], nullptr);  // not in the stored object

  const json view = service::view(state, "tab", 0);
  EXPECT_EQ(view["travel"], json({1, 2, 3}));
  EXPECT_EQ(view["console"].size(), 1u);
  EXPECT_EQ(view["seq"], 1);
  EXPECT_FALSE(view.contains("target"));  // the stored object stands as it is
  // At 1 the device already has the latest entries; 7 is ahead of the hub's own number. Both get
  // an empty console but the current state, and seq gives them the true number.
  for (const std::uint64_t since : {1, 7}) {
    const json later = service::view(state, "tab", since);
    EXPECT_EQ(later["console"], json::array());
    EXPECT_EQ(later["link"], "connected");
    EXPECT_EQ(later["seq"], 1);
  }
}

TEST(StatusAnswers, TellEachDeviceWhoOwnsTheJob) {
  vemro::testing::LanguageScope english("en");
  HubState state("Atelier", "Atelier", true, 1);
  state.service()->clients.record({"tab", "Tablette", "10.0.0.2"}, 1);
  state.service()->clients.record({"tel", "Téléphone", "10.0.0.3"}, 1);
  // The second piece needs the x delimiter, because the profile name ends in a bracket and a
  // quote, which would close a plain raw string. Client ids and addresses are not part of the
  // answer.
  const json expected =
      json::parse(R"({"clients":[{"me":false,"name":"Tablette"},{"me":true,"name":"Téléphone"}],)"
                  R"x("headless":true,"name":"Atelier","owner":null,"profile":"3018 CNC (GRBL 1.1)","queue":[]})x");
  EXPECT_EQ(service::hub_json(state, "tel"), expected);

  state.service()->job_owner = JobOwner{JobOwner::Origin::Direct, 0, std::string(kHostId), "Atelier", 1};
  const json host_owner = {{"host", true}, {"mine", false}, {"name", "Atelier"}};
  EXPECT_EQ(service::status(state, "tab")["hub"]["owner"], host_owner);
  state.service()->job_owner = JobOwner{JobOwner::Origin::Queued, 4, "tab", "Tablette", 1};
  const json own_job = {{"host", false}, {"mine", true}, {"name", "Tablette"}};
  EXPECT_EQ(service::view(state, "tab", 0)["hub"]["owner"], own_job);
  EXPECT_EQ(service::hub_json(state, "tel")["owner"]["mine"], false);

  auto profile = profiles::DeviceProfile::builtin_3018();
  profile.name = "Liée";
  // The name Liée is given to the link alone, not to set_profile, so it shows that a link's
  // profile goes before the state's own.
  state.set_link(testing::memory_link(profile), std::nullopt);
  EXPECT_EQ(service::hub_json(state, "tel")["profile"], "Liée");
}

}  // namespace
}  // namespace vemro::hub
