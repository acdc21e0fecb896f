/*
 * Pins the compact JSON text that event_json gives for link events, both those that wrap a machine
 * event and those of the link itself. Each row of one table pairs an event with its exact text; a
 * single loop converts the event, writes the tree with json::to_compact and compares the two
 * strings. Whole texts are compared, so a renamed key, an added field, or a fact that turns from
 * null to absent fails its row. The expected texts hold their keys in alphabetical order and no
 * blanks between tokens.
 */
#include "protocol/event_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

#include "json/value.hpp"

namespace vemro::vue {
namespace {

namespace ev = machine::event;

// Wraps a machine event in the link's own event type, so that a row can name the machine's part
// alone.
LinkEvent of(machine::MachineEvent event) { return link_event::Machine{std::move(event)}; }

TEST(EventJson, EachEventWithItsFacts) {
  // Rows that show how a value is derived: an Error with its flag false and line number 0 writes
  // "job_line":null, with true and 42 it writes 42. A NAN coordinate becomes null, and the whole
  // number -2 is written -2.0. The third and the fourth fact of ControllerGreeted both come out
  // under "warning". SettingsBackupFailed shares the kind "journal_error" with JournalError.
  const struct {
    LinkEvent event;
    std::string_view json;
  } cases[] = {
      {of(ev::ControllerGreeted{"Grbl 1.1h ['$' for help]", machine::ControllerKind::Grbl}),
       R"({"kind":"welcome","text":"Grbl 1.1h ['$' for help]","warning":null})"},
      {of(ev::ControllerGreeted{"Grbl 1.1 [Marlin]", machine::ControllerKind::Marlin, "the board restarted by itself"}),
       R"({"kind":"welcome","text":"Grbl 1.1 [Marlin]","warning":"the board restarted by itself"})"},
      {of(ev::ControllerGreeted{"Grbl 1.1 [Marlin]", machine::ControllerKind::Marlin, std::nullopt,
                                "built without the emergency parser"}),
       R"({"kind":"welcome","text":"Grbl 1.1 [Marlin]","warning":"built without the emergency parser"})"},
      {of(ev::Alarm{"Hard limit", 1}), R"({"code":1,"kind":"alarm","text":"Hard limit"})"},
      {of(ev::Error{"Bad number format", std::nullopt, false, 0, 2}),
       R"({"code":2,"job_line":null,"kind":"error","line":null,"text":"Bad number format"})"},
      {of(ev::Error{"Locked", "G0 X1", true, 42, 9}),
       R"({"code":9,"job_line":42,"kind":"error","line":"G0 X1","text":"Locked"})"},
      {of(ev::ControllerMessage{"Pgm End"}), R"({"kind":"message","text":"Pgm End"})"},
      {of(ev::JobStarted{1200}), R"({"kind":"job_started","lines":1200})"},
      {of(ev::JobEnded{false}), R"({"completed":false,"kind":"job_finished"})"},
      {of(ev::ToolChangePause{std::nullopt, std::nullopt}), R"({"kind":"tool_change","text":null,"tool":null})"},
      {of(ev::ToolChangePause{3, "6 mm end mill"}), R"({"kind":"tool_change","text":"6 mm end mill","tool":3})"},
      {of(ev::ProgramStopPause{true, std::nullopt}), R"({"kind":"program_stop","optional":true,"text":null})"},
      {of(ev::ProbeResult{{1.5, -2, NAN}, true}), R"({"kind":"probe","position":[1.5,-2.0,null],"success":true})"},
      {of(ev::JobPaused{}), R"({"kind":"paused"})"},
      {of(ev::Resuming{}), R"({"kind":"resumed"})"},
      {of(ev::Homed{}), R"({"kind":"homed"})"},
      {of(ev::SettingsRead{}), R"({"kind":"settings"})"},
      {of(ev::SdFilesRead{}), R"({"kind":"sd_files"})"},
      {of(ev::SettingEnumerationRead{}), R"({"kind":"setting_descriptions"})"},
      {of(ev::LinkSilent{}), R"({"kind":"link_silent"})"},
      {of(ev::LinkBack{}), R"({"kind":"link_restored"})"},
      {link_event::Opened{"/dev/ttyUSB0"}, R"({"kind":"opened","text":"/dev/ttyUSB0"})"},
      {link_event::JogHeartbeatLost{}, R"({"kind":"jog_heartbeat_lost"})"},
      {link_event::LinkLost{"read failed"}, R"({"kind":"lost","text":"read failed"})"},
      {link_event::Closed{}, R"({"kind":"closed"})"},
      {link_event::JournalError{"machining log: cannot write (disk full)"},
       R"j({"kind":"journal_error","text":"machining log: cannot write (disk full)"})j"},
      {link_event::SettingsChecked{{{"laser mode is on", {}, 32}, {"$130 is 200 mm", {}, 130}}},
       R"({"findings":["laser mode is on","$130 is 200 mm"],"kind":"settings_checked"})"},
      {link_event::SettingsChecked{}, R"({"findings":[],"kind":"settings_checked"})"},
      {link_event::SettingsArchived{"/var/lib/x/2024.json"},
       R"({"kind":"settings_archived","text":"/var/lib/x/2024.json"})"},
      {link_event::SettingsBackupFailed{"permission denied"}, R"({"kind":"journal_error","text":"permission denied"})"},
      {link_event::StateFile{"/s/Compteurs/cnc.json", "counter file set aside"},
       R"({"file":"/s/Compteurs/cnc.json","kind":"state_file","text":"counter file set aside"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every row that differs; the
  // "kind" in the printed text tells which event it was.
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(event_json(c.event)), c.json);
}

}  // namespace
}  // namespace vemro::vue
