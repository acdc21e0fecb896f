// The dispatcher against the simulated GRBL controller: who answers each
// command, the confirmations it takes, the marks it leaves, and what
// reaches the controller.
#include "protocol/command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "link/firmware_grbl.hpp"
#include "link/link_harness.hpp"
#include "link/scripted_controller.hpp"
#include "protocol/link_entry_points.hpp"
#include "protocol/link_records.hpp"
#include "protocol_harness.hpp"
#include "support/language_scope.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/temp_folder.hpp"
#include "support/wire_peer.hpp"

namespace vemro::vue {
namespace {

using namespace std::chrono_literals;
using link::testing::SimController;
using testing::run;
using testing::StateLog;
using testing::TestStation;
using testing::text_of;

constexpr std::string_view kMissing = "error: confirmation missing, expired or already used: ask for it again";

class Dispatcher : public ::testing::Test {
 protected:
  void start(link::StationFactory make_station = {}, std::optional<std::filesystem::path> folder = std::nullopt) {
    link_ = testing::start_link(controller_.transport(), profile_, std::move(make_station), std::move(folder));
    ASSERT_TRUE(link_);
    StateLog states(*link_);
    ASSERT_TRUE(states.wait_connected());
  }

  // The lines the controller got since the last call (status polls aside).
  std::string lines_sent() {
    std::string written = controller_.written();
    std::string lines = written.substr(std::min(seen_, written.size()));
    seen_ = written.size();
    std::erase(lines, '?');
    return lines;
  }

  // Waits until the controller gets `bytes`, counted from the last call.
  ::testing::AssertionResult gets(std::string_view bytes) {
    const bool got = controller_.wait_written(
        [&](const std::string& w) { return w.find(bytes, std::min(seen_, w.size())) != std::string::npos; }, 5s);
    seen_ = controller_.written().size();
    if (got) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the controller never got " << bytes;
  }

  // The id of a fresh confirmation for `action`.
  std::uint64_t ask(std::string_view action) {
    const auto answer = run(*link_, "ask", R"({"action": ")" + std::string(action) + R"("})");
    EXPECT_TRUE(answer) << text_of(answer);
    return answer ? (*answer)["id"].get<std::uint64_t>() : 0;
  }

  IncidentTracker tracker() {
    LinkRecords& records = records_of(*link_);
    std::lock_guard lock(records.tracker_mutex);
    return records.tracker;
  }

  vemro::testing::LanguageScope english_{"en"};
  profiles::DeviceProfile profile_ = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  SimController controller_{link::testing::quick_setup(profile_)};
  std::shared_ptr<link::Link> link_;
  std::size_t seen_ = 0;
};

TEST_F(Dispatcher, TheDispatchersOwnCommandsReachTheControllerOrAnswerAtOnce) {
  start();
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string_view answer;
    std::string_view sent;  // lines the controller then gets
  };
  const Case cases[] = {
      {"command", R"({"line": "G0 X-2"})", "null", "G0 X-2\n"},
      {"command", R"({"line": "M3 S1000"})", "error: this command starts the spindle: a confirmation is required", ""},
      {"needs_confirmation", R"({"line": " M3 S1000"})", "true", ""},
      {"needs_confirmation", R"({"line": "~"})", "true", ""},
      {"needs_confirmation", R"({"line": "$RST=*"})", "true", ""},
      {"needs_confirmation", R"j({"line": "G0 X1 (M3)"})j", "false", ""},
      {"jog", R"({"dx": -1, "dy": 0, "dz": 0, "feed": 500})", "null", "$J=G91 G21 X-1 F500\n"},
      {"jog", R"({"dx": 0, "dy": 0, "dz": 0, "feed": 500})", "error: invalid value", ""},
      {"zero", R"({"z": true})", "null", "G10 L20 P1 Z0\n$#\n"},
      {"spindle_off", "{}", "null", "M5\nM9\n"},
      {"coolant", R"({"mist": true})", "null", "\xA1"},
      {"override", R"({"name": "feed_plus_10"})", "null", "\x91"},
      {"abort_job", "{}", "error: no job to abort", ""},
      {"jog_heartbeat", "{}", "null", ""},
      {"virtual_speed", R"({"speed": 4})", "null", ""},
      {"trace", R"({"from": 3})", R"({"next":0,"segments":[]})", ""},
      {"forget", R"({"confirmation": 40})", "null", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(run(*link_, c.name, c.arguments)), c.answer) << c.name << " " << c.arguments;
    if (c.sent.empty()) {
      EXPECT_EQ(lines_sent(), "") << c.name;
    } else {
      EXPECT_TRUE(gets(c.sent)) << c.name;
    }
    // A jog counts as under way until a report shows it over, and the next
    // case needs the machine idle: a loaded machine may answer before then.
    if (c.name == "jog" && c.answer == "null") {
      EXPECT_TRUE(StateLog(*link_).wait_idle("the jog over"));
    }
  }
}

TEST_F(Dispatcher, AConfirmationIsTakenOnceAndWithoutOneNothingGoesOut) {
  start();
  lines_sent();
  for (const auto& [name, arguments] : {std::pair{"command_confirmed", R"({"line": "M3 S100", "confirmation": 9})"},
                                        std::pair{"spindle_on", R"({"rpm": 1000, "confirmation": 9})"},
                                        std::pair{"resume", R"({"confirmation": 9})"}}) {
    EXPECT_EQ(text_of(run(*link_, name, arguments)), kMissing) << name;
  }
  // The first number of a link is 1; the answer's keys come sorted.
  const auto first = run(*link_, "ask", R"({"action": "spindle_on"})");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], 1);
  EXPECT_EQ(json::to_compact(*first).substr(0, 31), R"({"action":"spindle_on","id":1,")");
  EXPECT_EQ(lines_sent(), "");

  EXPECT_EQ(text_of(run(*link_, "spindle_on", R"({"rpm": 1000, "ccw": true, "confirmation": 1})")), "null");
  EXPECT_TRUE(gets("M4 S1000\n"));
  EXPECT_EQ(text_of(run(*link_, "spindle_on", R"({"rpm": 1000, "confirmation": 1})")), kMissing);

  // A number asked for one action does not serve another: the driver refuses
  // it, and the number is used up all the same.
  const std::uint64_t probing = ask("probing");
  const std::string with_probing = R"({"rpm": 900, "confirmation": )" + std::to_string(probing) + "}";
  EXPECT_NE(text_of(run(*link_, "spindle_on", with_probing)), "null");
  EXPECT_EQ(text_of(run(*link_, "spindle_on", with_probing)), kMissing);

  const std::uint64_t forgotten = ask("spindle_command");
  EXPECT_EQ(text_of(run(*link_, "forget", R"({"confirmation": )" + std::to_string(forgotten) + "}")), "null");
  EXPECT_EQ(text_of(run(*link_, "command_confirmed",
                        R"({"line": "M3 S100", "confirmation": )" + std::to_string(forgotten) + "}")),
            kMissing);
  EXPECT_EQ(lines_sent().find("S100"), std::string::npos);
}

TEST_F(Dispatcher, TheStationIsOfferedEachCommandFirstAndHooksOnlyItsSuccesses) {
  TestStation* station = nullptr;
  start(testing::station_factory(station));
  station->answers.emplace("probe_next", nlohmann::json{{"ok", 1}});
  station->answers.emplace("macro_check", std::unexpected("bad macro"));

  EXPECT_EQ(text_of(run(*link_, "probe_next")), R"({"ok":1})");
  EXPECT_EQ(text_of(run(*link_, "macro_check", R"({"name": "m", "commands": ""})")), "error: bad macro");
  EXPECT_EQ(text_of(run(*link_, "jog", R"({"dx": 1, "dy": 0, "dz": 0, "feed": 400})")), "null");
  EXPECT_EQ(text_of(run(*link_, "jog", R"({"dx": 0, "dy": 0, "dz": 0, "feed": 400})")), "error: invalid value");
  // A station command that the station declines is nobody's.
  EXPECT_EQ(text_of(run(*link_, "grid_clear")), "error: unknown machine command: ?");
  // The STOP reaches the station through the next holder of its mutex.
  EXPECT_EQ(text_of(run(*link_, "emergency_stop")), "null");
  EXPECT_EQ(text_of(run(*link_, "start_job", R"({"file": "a.nc", "gcode": "G0 X1", "confirmation": 1})")), "null");
  EXPECT_EQ(station->calls(),
            (std::vector<std::string>{"offer probe_next", "after probe_next", "offer macro_check", "offer jog",
                                      "after jog", "offer jog", "offer grid_clear", "cancel_on_stop", "offer start_job",
                                      "start_job", "after start_job"}));
}

TEST_F(Dispatcher, APlainStationRefusesTheStationsCommandsInWords) {
  start();
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string_view english;
    std::string_view french;
  };
  const Case cases[] = {
      {"probe_next", "{}", "probe_next: not available in this build", "probe_next : indisponible dans cette version"},
      {"settings_plan", R"({"values": {"$110": 900}})", "settings_plan: not available in this build",
       "settings_plan : indisponible dans cette version"},
      {"settings_plan", R"({"backup": "reglages-x-1.txt"})", "backup not found for this machine",
       "sauvegarde introuvable pour cette machine"},
      {"usage_apply", R"({"action": "add_time", "machine_s": 60, "spindle_s": 0})",
       "counter unavailable: no data folder", "compteur indisponible : pas de dossier de données"},
      {"start_job", R"({"file": "f.nc", "gcode": "G0 X1\r\nM3 S900\nG1 X2 F100", "kind": "frame", "confirmation": 1})",
       "this G-code starts the spindle: a frame or a dry run must never turn it on",
       "ce G-code démarre la broche : un cadrage ou un essai à blanc ne doit jamais la faire tourner"},
  };
  for (const Case& c : cases) {
    for (const auto& [language, expected] : {std::pair{"en", c.english}, std::pair{"fr", c.french}}) {
      vemro::testing::LanguageScope scope(language);
      EXPECT_EQ(text_of(run(*link_, c.name, c.arguments)), "error: " + std::string(expected)) << c.name;
    }
  }
}

TEST_F(Dispatcher, AFrameThatStartsTheSpindleUsesItsConfirmationUp) {
  start();
  const std::uint64_t number = ask("start_job");
  const std::string confirmation = R"(, "confirmation": )" + std::to_string(number) + "}";
  EXPECT_EQ(
      text_of(run(*link_, "start_job", R"({"file": "f.nc", "gcode": "M4 S500", "kind": "dry_run")" + confirmation)),
      "error: this G-code starts the spindle: a frame or a dry run must never turn it on");
  EXPECT_EQ(text_of(run(*link_, "start_job", R"({"file": "f.nc", "gcode": "G0 X1")" + confirmation)), kMissing);
}

TEST_F(Dispatcher, UsageAndSettingsBackupsLiveInTheMachinesDataFolder) {
  vemro::testing::TempFolder folder;
  TestStation* station = nullptr;
  start(testing::station_factory(station), folder.path());
  // The link keeps a backup of the settings it read on connecting.
  StateLog states(*link_);
  ASSERT_TRUE(states.wait_for([](const json::Value&) { return true; }, 1s, "a state"));
  auto backups = run(*link_, "settings_backups");
  ASSERT_TRUE(backups) << backups.error();
  ASSERT_EQ(backups->size(), 1u) << backups->dump();
  const json::Value& backup = (*backups)[0];
  EXPECT_TRUE(backup["id"].get<std::string>().starts_with("origine-grbl-"));
  EXPECT_EQ(backup["original"], true);
  EXPECT_GT(backup["count"].get<int>(), 20);

  EXPECT_EQ(text_of(run(*link_, "settings_plan", R"({"backup": "nothing.txt", "vendor": true})")),
            "error: backup not found for this machine");
  EXPECT_EQ(text_of(run(*link_, "settings_plan", R"({"backup": ")" + backup["id"].get<std::string>() + "\"}")), "null");
  const auto calls = station->calls();
  EXPECT_NE(std::ranges::find(calls, "plan_settings_write"), calls.end());

  const auto applied = run(*link_, "usage_apply", R"({"action": "add_time", "machine_s": 3600, "spindle_s": 1800})");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_DOUBLE_EQ((*applied)["machine_h"].get<double>(), 1.0);
  const auto read = run(*link_, "usage_read");
  ASSERT_TRUE(read) << read.error();
  EXPECT_DOUBLE_EQ((*read)["spindle_h"].get<double>(), 0.5);
}

TEST_F(Dispatcher, AcceptedCommandsMarkWhatTheMachineWasDoing) {
  // The station answers all of these, so that the marks do not depend on
  // what the machine can do at the moment.
  TestStation* station = nullptr;
  start(testing::station_factory(station));
  for (const char* name : {"jog", "go_to", "home", "soft_reset", "probe_z", "tool_table_measure"}) {
    station->answers.emplace(name, nlohmann::json(nullptr));
  }
  station->answers.emplace("jog_continuous", std::unexpected("refused"));

  EXPECT_FALSE(run(*link_, "jog_continuous", R"({"axis": 0, "positive": true, "feed": 100})"));
  EXPECT_EQ(tracker().last_motion_ms, std::nullopt);  // a refused command marks nothing
  ASSERT_TRUE(run(*link_, "go_to", R"({"x": 1, "feed": 100})"));
  EXPECT_TRUE(tracker().last_motion_ms.has_value());

  ASSERT_TRUE(run(*link_, "home"));
  EXPECT_TRUE(tracker().homing_requested);
  ASSERT_TRUE(run(*link_, "probe_z", R"({"thickness": 10, "slow_feed": null})"));
  EXPECT_EQ(tracker().probe_contacts_expected, 1);
  ASSERT_TRUE(run(*link_, "probe_z", R"({"thickness": 10})"));
  EXPECT_EQ(tracker().probe_contacts_expected, 2);
  ASSERT_TRUE(run(*link_, "soft_reset"));
  EXPECT_FALSE(tracker().homing_requested);
  EXPECT_EQ(tracker().probe_contacts_expected, 0);
  ASSERT_TRUE(run(*link_, "tool_table_measure", R"({"number": 2})"));
  EXPECT_EQ(tracker().probe_contacts_expected, 2);
}

TEST_F(Dispatcher, AHeartbeatIsAnsweredWhileTheSessionIsBusy) {
  start();
  link::testing::SessionHold hold(*link_);
  EXPECT_EQ(text_of(run(*link_, "jog_heartbeat")), "null");
  hold.release();
  EXPECT_TRUE(hold.answer());
}

// The checks whose cost grows with a job or a zone (a start's load and dry
// run, a keep-out check, a preflight, a resume's keep-out check) are made
// before the station is taken: while one waits for the machine's view to
// check against, another device's command is answered and the state
// refreshed, and the station gets the command with its check already made.
TEST_F(Dispatcher, ALongCheckHoldsUpNeitherTheStateNorOtherDevicesCommands) {
  TestStation* station = nullptr;
  start(testing::station_factory(station));
  station->answers.emplace("probe_next", nlohmann::json{{"ok", 1}});
  station->during = [](const MachineCommand& c, link::Link&) -> std::optional<CommandAnswer> {
    const auto* check = std::get_if<cmd::KeepOutCheck>(&c.command);
    if (!check) return std::nullopt;
    return nlohmann::json{{"checked", check->checked.has_value()}};
  };
  struct Case {
    const char* name;
    const char* args;
    std::string answer;  // its beginning
  };
  const Case cases[] = {
      {"keep_out_check", R"({"lines": ["G0 X1"]})", R"({"checked":true})"},
      {"start_job", R"({"file": "a.nc", "gcode": "G0 X1", "confirmation": 1})", "null"},
      {"preflight", R"({"gcode": "G0 X1"})", "{"},
      {"resume", R"({"confirmation": 1})", "error: confirmation missing, expired or already used"},
  };
  for (const Case& c : cases) {
    link::testing::SessionHold hold(*link_);
    auto checking = std::async(std::launch::async, [&] { return run(*link_, c.name, c.args); });
    EXPECT_EQ(text_of(run(*link_, "probe_next")), R"({"ok":1})") << c.name;
    EXPECT_TRUE(status_json(*link_).object().is_object()) << c.name;
    EXPECT_EQ(checking.wait_for(0s), std::future_status::timeout) << c.name << ": answered before its check";
    hold.release();
    EXPECT_TRUE(hold.answer()) << c.name;
    EXPECT_EQ(text_of(checking.get()).substr(0, c.answer.size()), c.answer) << c.name;
  }
  const auto calls = station->calls();
  EXPECT_EQ(std::ranges::count(calls, "start_job"), 1);
  EXPECT_EQ(std::ranges::count(calls, "start_job unchecked"), 0);
}

// A link on a scripted controller that reports the machine running at X -10
// and holds its answers, its lines going one at a time: the first line of
// a command goes, those behind it wait in the hub.
std::shared_ptr<link::Link> link_behind_held_answers(link::testing::ScriptedController& controller) {
  auto link = testing::start_link(controller.transport(), link::testing::grbl_profile());
  if (!link) return nullptr;
  StateLog states(*link);
  EXPECT_TRUE(states.wait_connected());
  EXPECT_TRUE(run(*link, "transfer_mode", R"({"synchronous": true})"));
  controller.set_report("Run|MPos:-10.000,-10.000,-5.000|FS:500,0");
  controller.hold_answers(true);
  EXPECT_TRUE(run(*link, "command", R"({"line": "G1 X-20 F500"})"));
  return link;
}

// A command that starts something answers once its first line has gone, or
// is refused after 5 s. While one waits behind other lines, the other
// commands and the state go on: another device's pause and spindle_off are
// answered at once, and the state follows the position the controller
// reports. Before, everything waited behind the station that the waiting
// command held, up to its 5 s.
TEST(DispatcherWaits, NoCommandWaitsBehindACommandWhoseFirstLineWaits) {
  vemro::testing::LanguageScope english("en");
  link::testing::ScriptedController controller;
  auto link = link_behind_held_answers(controller);
  ASSERT_TRUE(link);
  StateLog states(*link);

  const auto asked = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] { return run(*link, "command", R"({"line": "G0 Z-1"})"); });
  ASSERT_TRUE(link::testing::waits_in_hub(*link, "G0 Z-1"));
  // Each answered, and each position seen, while the line still waits.
  for (const std::string_view command : {"pause", "spindle_off"}) {
    EXPECT_EQ(text_of(run(*link, command)), "null") << command;
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << command << ": the line no longer waits";
  }
  for (const int x : {-11, -12}) {
    controller.set_report("Run|MPos:" + std::to_string(x) + ".000,-10.000,-5.000|FS:500,0");
    EXPECT_TRUE(
        states.wait_for([&](const json::Value& s) { return s["machine"][0] == double(x); }, 5s, "the position"));
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << x << ": the line no longer waits";
  }

  EXPECT_EQ(text_of(waiting.get()),
            "error: line “G0 Z-1” not sent: the controller did not take the lines before it within 5 s");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 5s);
  controller.hold_answers(false);
  ASSERT_TRUE(run(*link, "command", R"({"line": "G4 P0"})"));
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("G4 P0\n") != r.npos; }));
  EXPECT_EQ(controller.received().find("G0 Z-1"), std::string::npos);
}

// Commands whose lines wait, from two devices, keep the order in which
// they were taken: their lines go in that order once the controller
// catches up, and each answers then.
TEST(DispatcherWaits, CommandsWhoseLinesWaitKeepTheirOrder) {
  link::testing::ScriptedController controller;
  auto link = link_behind_held_answers(controller);
  ASSERT_TRUE(link);

  auto first = std::async(std::launch::async, [&] { return run(*link, "command", R"({"line": "G1 X-30"})"); });
  ASSERT_TRUE(link::testing::waits_in_hub(*link, "G1 X-30"));
  auto second = std::async(std::launch::async, [&] { return run(*link, "command", R"({"line": "G1 X-40"})"); });
  ASSERT_TRUE(link::testing::waits_in_hub(*link, "G1 X-40"));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

  controller.set_report("Idle|MPos:-40.000,-10.000,-5.000|FS:0,0");
  controller.hold_answers(false);
  EXPECT_EQ(text_of(first.get()), "null");
  EXPECT_EQ(text_of(second.get()), "null");
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("G1 X-40\n") != r.npos; }));
  const std::string received = controller.received();
  EXPECT_LT(received.find("G1 X-20"), received.find("G1 X-30"));
  EXPECT_LT(received.find("G1 X-30"), received.find("G1 X-40"));
}

// A pendant repeats step jogs while its key is held and sends a cancel when
// it is released; its last repeats may come just after the cancel, from
// another thread. On a controller that behaves as GRBL 1.1h's source does
// (see FirmwareGrbl), behind a pseudo-terminal: the machine does not move
// after the cancel has answered, and a jog asked once the cancel has
// reached the controller is refused with "a jog cancel is under way".
// Before, such a jog was held until the cancel was done, then sent.
TEST(JogStops, NoJogAskedDuringACancelRunsAfterIt) {
  using Clock = std::chrono::steady_clock;
  vemro::testing::LanguageScope english("en");
  vemro::testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  link::testing::FirmwareGrbl controller;
  const auto peer = vemro::testing::WirePeer::on_pty(pty, controller.responder());
  auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  profile.connection = {profiles::Connection::Serial{}};
  auto link = link::Link::connect(profile, {link::ConnectChoice::NamedPort{pty.path()}}, std::nullopt);
  ASSERT_TRUE(link) << link.error();
  StateLog states(**link);
  ASSERT_TRUE(states.wait_connected());
  const auto at_rest = [&](Clock::duration timeout) {
    auto snap = controller.snapshot();
    for (const auto limit = Clock::now() + timeout; !snap.at_rest && Clock::now() < limit;) {
      std::this_thread::sleep_for(1ms);
      snap = controller.snapshot();
    }
    return snap;
  };

  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    std::atomic<bool> released{false};
    const auto cancels = std::ranges::count(peer->received(), '\x85');
    std::optional<CommandAnswer> repeat;
    std::thread pendant([&] {
      while (!released) (void)run(**link, "jog", R"({"dx": 1, "dy": 0, "dz": 0, "feed": 3000})");
      // A last repeat once the cancel has reached the controller, while the
      // machine brakes (for some 250 ms from 50 mm/s): a jog asked as the
      // cancel is may still go first, and be cancelled; this one may not.
      if (peer->wait_received([&](std::string_view r) { return std::ranges::count(r, '\x85') > cancels; }, 5s)) {
        repeat = run(**link, "jog", R"({"dx": 1, "dy": 0, "dz": 0, "feed": 3000})");
      }
    });
    std::this_thread::sleep_for(600ms);  // the key held
    released = true;
    const CommandAnswer cancelled = run(**link, "jog_cancel");
    const auto at_answer = controller.snapshot();
    pendant.join();
    ASSERT_EQ(text_of(cancelled), "null");

    const auto after = at_rest(1s);
    EXPECT_TRUE(after.at_rest);
    EXPECT_LE(std::abs(after.position[0] - at_answer.position[0]), 0.05)
        << "X " << at_answer.position[0] << " when the cancel answered, " << after.position[0] << " at rest";
    ASSERT_TRUE(repeat) << "the cancel never reached the controller";
    EXPECT_EQ(text_of(*repeat), "error: a jog cancel is under way");
  }
}

}  // namespace
}  // namespace vemro::vue
