/*
 * Pins down the JSON that a LinkStatus turns into, along with the row lists built for other
 * station answers. Two small helpers build the state, one as compact text for comparing a whole
 * object, the other as a value tree for looking at single keys. Expected strings are compared byte
 * for byte, so sorted keys and number forms such as 0.0 are part of what is held fixed. The last
 * test builds the same state through StateView, adds station keys to it, and requires the same
 * bytes as the tree.
 */
#include "protocol/state_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "protocol/state_view.hpp"
#include "support/float_values.hpp"

namespace vemro::vue {
namespace {

using json::Value;
using machine::GrblState;

using vemro::testing::kInf;

// Incidents are not part of LinkStatus; they come in beside it and are moved into the state.
std::string state_text(const LinkStatus& status, std::vector<Value> incidents = {}) {
  return json::to_compact(state_json(status, std::move(incidents)));
}

Value state(const LinkStatus& status) { return state_json(status, {}); }

// The whole object is compared, so a key added, dropped or renamed fails here. What is not known
// reads null and a list without entries reads [], so that a reader finds the same keys in each
// state.
TEST(StateJson, AStatusThatKnowsNothingHasEveryKey) {
  EXPECT_EQ(state_text(LinkStatus{}),
            R"({"alarm":null,"axis_homing":null,"console":[],"continuous_jog":false,)"
            R"("continuous_jog_supported":false,"error":null,"events":[],"feed":0.0,"firmware":"GRBL",)"
            R"("flood":false,"grbl_state":"?","home":false,"incidents":[],"job":null,)"
            R"("keep_out":{"active":0,"doubts":[],"off":[],"reference_z":null,"unconfirmed":[]},)"
            R"("link":"connecting","machine":null,"message_box":null,"mist":false,"moving":false,)"
            R"("overrides":null,"pins":"","remote_job":null,"sd":null,"silent":false,"spindle":"off",)"
            R"("spindle_speed":0.0,"state":"unknown","stop_on_its_way":null,"target":"","tool":null,"tool_change":null,)"
            R"("tool_changer":false,"tool_length":{"correction":null,"difference":null,"measuring":false,)"
            R"("mounted":null,"reference":null},"tool_table":[],"travel":null,"vacuum":null,"version":null,)"
            R"("virtual":false,"wcs":"G54","work":null})");
}

// JSON has no way to write NaN or infinity. Only the number concerned turns null: an axis keeps
// its place in the array of three, and a tool keeps its row and number.
TEST(StateJson, NumbersThatAreNotFiniteReadNull) {
  LinkStatus status;
  status.feed = NAN;
  status.spindle_speed = kInf;
  status.machine_position = machine::Axes{1, 2, NAN};
  status.work_position = machine::Axes{-kInf, 0, 0};
  status.tool_table = {{1, 12.5}, {2, NAN}};
  const Value s = state(status);
  EXPECT_TRUE(s["feed"].is_null());
  EXPECT_TRUE(s["spindle_speed"].is_null());
  EXPECT_EQ(json::to_compact(s["machine"]), "[1.0,2.0,null]");
  EXPECT_EQ(json::to_compact(s["work"]), "[null,0.0,0.0]");
  EXPECT_EQ(json::to_compact(s["tool_table"]), R"([{"number":1,"z":12.5},{"number":2,"z":null}])");
}

// The second number of a state decides whether Hold and Door count as moving: Hold:1, Door:2 and
// Door:3 do, Hold:0, Door:0 and Door:1 do not. It is also written only for these two, so Idle with
// 0 reads "Idle" while Hold with 0 reads "Hold:0".
TEST(StateJson, MovingAndTheControllerStateAsWritten) {
  const struct {
    GrblState state;
    bool moving;
    std::string_view name;
    std::string_view grbl;
  } cases[] = {
      {{GrblState::Idle, 0}, false, "idle", "Idle"},    {{GrblState::Run, 0}, true, "run", "Run"},
      {{GrblState::Jog, 0}, true, "jog", "Jog"},        {{GrblState::Home, 0}, true, "home", "Home"},
      {{GrblState::Hold, 0}, false, "hold", "Hold:0"},  {{GrblState::Hold, 1}, true, "hold", "Hold:1"},
      {{GrblState::Door, 0}, false, "door", "Door:0"},  {{GrblState::Door, 1}, false, "door", "Door:1"},
      {{GrblState::Door, 2}, true, "door", "Door:2"},   {{GrblState::Door, 3}, true, "door", "Door:3"},
      {{GrblState::Alarm, 0}, false, "alarm", "Alarm"}, {{GrblState::Check, 0}, false, "check", "Check"},
      {{GrblState::Sleep, 0}, false, "sleep", "Sleep"},
  };
  for (const auto& c : cases) {
    LinkStatus status;
    status.grbl_state = c.state;
    const Value s = state(status);
    EXPECT_EQ(s["moving"], c.moving) << c.grbl;
    EXPECT_EQ(s["state"], c.name) << c.grbl;
    EXPECT_EQ(s["grbl_state"], c.grbl) << c.grbl;
  }
}

// Each flag stands for one letter by its position in XYZPDHRS, and a false flag leaves no gap:
// flags 0, 2, 3 and 7 give "XZPS".
TEST(StateJson, PinsReadInTheirFixedOrder) {
  LinkStatus status;
  status.pins = {true, false, true, true, false, false, false, true};
  EXPECT_EQ(state(status)["pins"], "XZPS");
  status.pins = {true, true, true, true, true, true, true, true};
  EXPECT_EQ(state(status)["pins"], "XYZPDHRS");
}

TEST(StateJson, AJobAtAToolChangeWithItsPrompt) {
  LinkStatus status;
  status.link = LinkState::Connected;
  status.firmware = machine::ControllerKind::GrblHal;
  status.job_file = "plaque.nc";
  status.acked = 120;
  status.total = 400;
  status.elapsed_s = 61.25;
  status.line = 118;
  // The job state holds no tool here, so its "tool" reads null even though the notice below names
  // tool 2; the two are written apart.
  status.job_state = {JobState::ToolChange, std::nullopt, false};
  // Some names change on the way out: comment becomes "message", measured_offset becomes
  // "measured", and the ToolSetter strategy becomes "length":"setter".
  status.tool_change = machine::ToolChangeNotice{
      .measured_offset = std::nullopt,
      .title = "Tool change",
      .steps = {"a", "b", "c", "d"},
      .comment = "6 mm",
      .warning = std::nullopt,
      .tool = 2,
      .z_raised = true,
      .strategy = machine::LengthStrategy::ToolSetter,
  };
  // The first two numbers are seq and mode. Mode 2 blocks without offering a cancel; further down
  // mode 3 turns can_cancel on.
  status.message_box = machine::MessageBox{7, 2, "Title", "Insert the probe"};
  status.overrides = machine::Overrides{110, 50, 100};
  status.keep_out.offset_known = true;
  status.keep_out.reference_z = -12.5;
  status.keep_out.enabled = 2;
  status.keep_out.off = {"vice"};
  // These two have three readings: null in a default status, then true for 1 and false for 0. A 0
  // is thus an answer, not the lack of one.
  status.vacuum = 1;
  status.axis_homing = 0;
  // An index, not the G number: 1 reads "G55", the one after G54.
  status.wcs = 1;
  status.spindle = 2;
  // A warning notice goes out with the kind "error", not "warning".
  status.console = {{"G0 X1", machine::kNoticeSent}, {"ok", machine::kNoticeReceived}, {"x", machine::kNoticeWarning}};
  status.events = {link_event::Closed{}};
  const Value s = state_json(status, {Value{{"id", 1}}});
  EXPECT_EQ(json::to_compact(s["job"]), R"({"acked":120,"elapsed":61.25,"file":"plaque.nc","line":118,)"
                                        R"("state":{"kind":"tool_change","tool":null},"total":400})");
  EXPECT_EQ(json::to_compact(s["tool_change"]),
            R"({"can_measure":false,"length":"setter","measured":null,"message":"6 mm","steps":["a","b","c","d"],)"
            R"("title":"Tool change","tool":2,"warning":null,"z_raised":true,"zero_redone":false})");
  EXPECT_EQ(json::to_compact(s["message_box"]),
            R"({"blocking":true,"can_cancel":false,"message":"Insert the probe","mode":2,"seq":7,"title":"Title"})");
  EXPECT_EQ(json::to_compact(s["overrides"]), R"({"feed":110,"rapid":50,"spindle":100})");
  EXPECT_EQ(json::to_compact(s["keep_out"]),
            R"({"active":2,"doubts":[],"off":["vice"],"reference_z":-12.5,"unconfirmed":[]})");
  EXPECT_EQ(json::to_compact(s["console"]),
            R"([{"kind":"sent","text":"G0 X1"},{"kind":"received","text":"ok"},{"kind":"error","text":"x"}])");
  EXPECT_EQ(json::to_compact(s["events"]), R"([{"kind":"closed"}])");
  EXPECT_EQ(json::to_compact(s["incidents"]), R"([{"id":1}])");
  EXPECT_EQ(s["vacuum"], true);
  EXPECT_EQ(s["axis_homing"], false);
  EXPECT_EQ(s["wcs"], "G55");
  EXPECT_EQ(s["spindle"], "ccw");
  EXPECT_EQ(s["firmware"], "grblHAL");
  EXPECT_EQ(s["link"], "connected");

  // The keys beside "kind" depend on the kind: a tool change has "tool", a program stop has
  // "optional", taken from the last field, and a pause has neither.
  status.job_state = {JobState::ProgramStop, std::nullopt, true};
  status.message_box->mode = 3;
  const Value stopped = state(status);
  EXPECT_EQ(json::to_compact(stopped["job"]["state"]), R"({"kind":"program_stop","optional":true})");
  EXPECT_EQ(stopped["message_box"]["can_cancel"], true);
  status.job_state = {JobState::Paused, std::nullopt, false};
  EXPECT_EQ(json::to_compact(state(status)["job"]["state"]), R"({"kind":"paused"})");
}

TEST(StateJson, RowsOfTheStationsAnswers) {
  // A setting with no earlier value gives "before":null rather than an empty string.
  const SettingWrite writes[] = {{100, "X steps", "step/mm", "250.000", "800"}, {22, "", "", std::nullopt, "1"}};
  EXPECT_EQ(json::to_compact(settings_write_rows(writes)),
            R"([{"after":"800","before":"250.000","name":"X steps","setting":100,"unit":"step/mm","vendor":true},)"
            R"({"after":"1","before":null,"name":"","setting":22,"unit":"","vendor":false}])");
  // Rows come out by ascending setting number, though 100 is given ahead of 5.
  EXPECT_EQ(json::to_compact(setting_value_rows({{100, "800.5"}, {5, "1"}})),
            R"([{"setting":5,"value":"1"},{"setting":100,"value":"800.5"}])");
  // The last two numbers of an entry do not reach the row, and a NaN diameter reads null.
  const JobToolEntry tools[] = {{3, "fraise 6", 6, 10, 20}, {4, "", NAN, 0, 0}};
  EXPECT_EQ(json::to_compact(job_tool_rows(tools)),
            R"([{"diameter":6.0,"name":"fraise 6","number":3},{"diameter":null,"name":"","number":4}])");
}

TEST(StateView, WritesTheSameBytesAsTheValueTree) {
  // Console texts that need escapes, and station keys on both sides of
  // "console" in byte order.
  LinkStatus status;
  status.link = LinkState::Connected;
  status.job_file = "d\u00e9coupe \"1\".nc";
  status.machine_position = machine::Axes{1.5, -2, NAN};
  // Quotes, a backslash, control characters, multi-byte characters, an empty text and a level with
  // no named constant here: both ways of writing must agree on each of them.
  status.console = {{"G1 X1 ; \"quoted\" \\ back", machine::kNoticeSent},
                    {"tab\there\x01\x7f", machine::kNoticeReceived},
                    {"caf\u00e9 \u2014 ok", machine::kNoticeInfo},
                    {"", machine::kNoticeWarning},
                    {"odd level", 9}};
  status.events = {link_event::Closed{}, link_event::JournalError{"disk full"}};
  StateView view = state_view(status, {Value{{"id", 3}}});
  view.object()["alpha"] = 1;
  view.object()["interrupted"] = nullptr;
  view.object()["zeta"] = Value::array({1.25, "x"});
  // The text has to be taken first, since the next line moves the view away.
  const std::string text = view.to_compact();
  Value tree = std::move(view).into_value();
  EXPECT_EQ(text, json::to_compact(tree));
  EXPECT_EQ(json::to_compact(tree["console"]), json::to_compact(console_rows(status.console)));

  // Built without the view, so that a mistake shared by the view's text and its own tree would
  // still show.
  Value expected = state_json(status, {Value{{"id", 3}}});
  expected["alpha"] = 1;
  expected["interrupted"] = nullptr;
  expected["zeta"] = Value::array({1.25, "x"});
  EXPECT_EQ(text, json::to_compact(expected));
}

}  // namespace
}  // namespace vemro::vue
