// A homing search that fails on a machine without switches, as GRBL 1.1h
// runs it: no status report and no answer while it searches, then
// "ALARM:9", the homing line's "ok", and a restart that empties its
// receive buffer. And homing on a controller whose homing is off.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "link/link.hpp"
#include "link_harness.hpp"
#include "scripted_controller.hpp"
#include "support/language_scope.hpp"

namespace vemro::link {
namespace {

using namespace std::chrono_literals;
using machine::GrblState;
using testing::count_of;
using testing::grbl_profile;
using testing::ScriptedController;
using testing::start_link;
using testing::StatusLog;

class HomingSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller.set_answer("$$", "$22=1\r\nok\r\n");
    link = start_link(controller.transport(), grbl_profile());
    log.emplace(*link);
    ASSERT_TRUE(log->wait_connected());
  }
  void TearDown() override {
    if (link) link->close();
  }

  // $22 as the driver last read it.
  bool homing_enabled() {
    const auto enabled = link->call<bool>(
        [](Session& s) -> std::expected<bool, LinkError> { return s.machine().snapshot().homing_enabled; });
    return enabled && *enabled;
  }
  ::testing::AssertionResult shows(GrblState::Kind state, std::string_view what) {
    return log->wait_for([&](const LinkStatus& s) { return s.grbl_state.kind == state; }, 2s, what);
  }

  vemro::testing::LanguageScope english_{"en"};
  ScriptedController controller;
  std::shared_ptr<Link> link;
  std::optional<StatusLog> log;
};

// GRBL reads no line during its homing search: another device's console
// lines, those that move nothing included, are refused meanwhile, nothing
// sent, and the status shows the machine homing, not idle where the search
// began. Once the search fails and the controller has restarted, the
// settings are read again and no line is named as lost. Before, such
// lines were taken and ran, or were lost, after the search.
TEST_F(HomingSearchTest, AFailedSearchTakesNoLineAndShowsHomeMeanwhile) {
  controller.set_report("");
  controller.hold_answers(true);
  ASSERT_TRUE(link->home());
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.ends_with("$H\n"); }));
  ASSERT_TRUE(shows(GrblState::Home, "home during the search"));

  for (const std::string line : {"$22=0", "$$", "G21 G90 G94 G17 M5 M9 S0 F1001.000"}) {
    const auto refused = link->send_command(line);
    ASSERT_FALSE(refused) << line;
    EXPECT_EQ(refused.error().message(), "command refused: the machine is not idle (Home)") << line;
  }
  EXPECT_EQ(log->poll().grbl_state.kind, GrblState::Home);

  const std::size_t settings_reads = log->count_machine_events<machine::event::SettingsRead>();
  controller.set_report("Alarm|MPos:0.000,0.000,0.000|FS:0,0");
  controller.restart("ALARM:9\r\nok\r\n");
  ASSERT_TRUE(shows(GrblState::Alarm, "the alarm"));
  EXPECT_FALSE(log->last().homed);
  ASSERT_TRUE(log->wait_for(
      [&](const LinkStatus&) {
        return log->count_machine_events<machine::event::SettingsRead>() > settings_reads;
      },
      2s, "the settings read again"));
  EXPECT_TRUE(homing_enabled());  // $22=0 never went
  EXPECT_EQ(count_of(controller.received(), "$22=0\n"), 0u);
  EXPECT_EQ(count_of(controller.received(), "F1001.000"), 0u);

  // A second search from the alarm shows home, and no alarm, until its own
  // alarm; with nothing else in flight the restart names nothing.
  controller.hold_answers(true);
  controller.set_report("");
  ASSERT_TRUE(link->home());
  ASSERT_TRUE(log->wait_for([](const LinkStatus& s) { return s.grbl_state.kind == GrblState::Home && !s.alarm; }, 2s,
                            "home, the alarm over"));
  const std::size_t greetings = log->count_console("Grbl 1.1h ['$' for help]");
  controller.set_report("Alarm|MPos:0.000,0.000,0.000|FS:0,0");
  controller.restart("ALARM:9\r\nok\r\n");
  ASSERT_TRUE(log->wait_for([](const LinkStatus& s) { return s.alarm.has_value(); }, 2s, "the second alarm"));
  ASSERT_TRUE(log->wait_for(
      [&](const LinkStatus&) { return log->count_console("Grbl 1.1h ['$' for help]") > greetings; }, 2s,
      "the greeting"));
  EXPECT_EQ(std::ranges::count_if(log->console(),
                                  [](const Notice& n) { return n.text.starts_with("the controller restarted"); }),
            0);
}

// With homing off ($22=0, GRBL's default) the controller would only answer
// "error:5": the hub refuses homing, the whole machine or one axis, and
// sends nothing.
TEST_F(HomingSearchTest, HomingIsRefusedWhileItIsOff) {
  controller.set_answer("$$", "$22=0\r\nok\r\n");
  ASSERT_TRUE(link->send_command("$$"));
  ASSERT_TRUE(log->wait_for([&](const LinkStatus&) { return !homing_enabled(); }, 2s, "$22=0 read"));
  const std::size_t mark = controller.received().size();
  for (const auto& refused : {link->home(), link->home_axis(0), link->home_axis(2)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "homing not enabled ($22=0)");
  }
  ASSERT_TRUE(link->send_command("G4 P0"));
  ASSERT_TRUE(controller.wait_received([&](std::string_view r) { return r.substr(mark).find("G4 P0\n") != r.npos; }));
  EXPECT_EQ(controller.received().substr(mark).find("$H"), std::string::npos);
  EXPECT_EQ(log->poll().grbl_state.kind, GrblState::Idle);
}

}  // namespace
}  // namespace vemro::link
