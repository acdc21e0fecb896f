/*
 * Asks a Link for settings, positions, work systems and confirmations, and checks its answers
 * against what a ScriptedController was told to reply. Answers that matter while connecting are
 * set before ScriptedLink::open(), because the settings have been read by the time it returns.
 * After that the test thread and the link run side by side, so a report the controller sends later
 * is waited for through poll_until or the StatusLog. Where older text could match, the bytes the
 * link wrote are searched from a mark taken just before the call under test.
 */
#include "link/station_operations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "link/link.hpp"
#include "link_harness.hpp"
#include "scripted_controller.hpp"
#include "support/language_scope.hpp"

namespace vemro::link {
namespace {

using namespace std::chrono_literals;
using testing::grbl_profile;
using testing::ScriptedController;
using testing::SessionHold;
using testing::start_link;
using testing::StatusLog;

// A link to a scripted controller, set up before the link opens.
struct ScriptedLink {
  // Members are destroyed in reverse order: the log goes first, then this handle on the link, and
  // last the controller that gave the link its transport. Keep it declared first.
  ScriptedController controller;
  std::shared_ptr<Link> link;
  std::optional<StatusLog> log;

  // Connected and idle, the settings read.
  ::testing::AssertionResult open() {
    link = start_link(controller.transport(), grbl_profile());
    log.emplace(*link);
    return log->wait_connected();
  }
};

// Polls `query` until `done` holds for its answer, at most 5 s.
template <class Query, class Done>
bool poll_until(Query query, Done done) {
  // The deadline is looked at only between queries, so a query that blocks is not cut short. An
  // answer without a value counts as "not yet" and is asked for again; false means the 5 s ran
  // out.
  for (const auto limit = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < limit;) {
    if (const auto answer = query(); answer && done(*answer)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(StationOperations, SettingsReadAsTrimmedNumbersOrNotAtAll) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  using Travel = std::optional<machine::Axes>;
  struct Case {
    std::string_view dump;
    bool homing_enabled;
    std::optional<double> pull_off;  // finite only
    std::optional<double> pull_off_as_read;
    Travel travel;
  };
  // For $22, -1 and 3 both switch homing on, while 0, abc or a missing line leave it off. Travel
  // needs its three axes: the first row has no $132 and the second has 0 there, so both give none,
  // while 300, 180 and 45 are kept.
  const Case cases[] = {
      {"$22=0\r\n$27=inf\r\n$130=300\r\n$131=180\r\n", false, std::nullopt, kInf, std::nullopt},
      {"$22=-1\r\n$27= 2.5 \r\n$130=300\r\n$131=180\r\n$132=0\r\n", true, 2.5, 2.5, std::nullopt},
      {"$22=3\r\n$27=0\r\n$130=300\r\n$131=180\r\n$132=45\r\n", true, 0.0, 0.0, machine::Axes{300, 180, 45}},
      {"$22=abc\r\n$27=abc\r\n", false, std::nullopt, std::nullopt, std::nullopt},
      {"", false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump);
    ScriptedLink scripted;
    // The closing ok ends the answer, so an empty dump still lets the link connect, with no
    // settings known.
    scripted.controller.set_answer("$$", std::string(c.dump) + "ok\r\n");
    ASSERT_TRUE(scripted.open());
    Link* link = scripted.link.get();

    const auto status = link->homing_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->homing_enabled, c.homing_enabled);
    EXPECT_EQ(status->pull_off, c.pull_off_as_read);
    EXPECT_EQ(link->homing_enabled()->homing_enabled, c.homing_enabled);
    EXPECT_EQ(link->card_and_homing_facts()->homing_enabled, c.homing_enabled);
    // From here on only a finite pull-off counts: $27=inf, which homing_status passed on as
    // infinity, reads as none, whereas $27=0 stays a real 0.0 and is not taken for a missing one.
    EXPECT_EQ(link->pull_off_for_tool_length().value(), c.pull_off);
    EXPECT_EQ(link->pull_off_for_tool_table().value(), c.pull_off);
    const auto reference = link->reference_context();
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->pull_off, c.pull_off);
    EXPECT_EQ(reference->travel, c.travel);
    EXPECT_EQ(link->max_travel().value(), c.travel);
    EXPECT_EQ(link->card_and_homing_facts()->travel_known, c.travel.has_value());
  }
}

TEST(StationOperations, PlannerBlocksFromTheOptionsReportAndTheLargestFreeCount) {
  struct Case {
    std::string_view build_info;  // the answer to "$I"
    std::string_view report;
    std::uint32_t blocks;
  };
  // 15 in the options report gives 16 blocks, one more than the free count, and Bf:34 gives 35
  // because 34 is larger than 15. With neither, the count is 16 as well, so the first two rows
  // agree by different routes.
  const Case cases[] = {
      {"", "Idle|MPos:0.000,0.000,0.000|FS:0,0", 16},
      {"[OPT:V,15,128]\r\n", "Idle|MPos:0.000,0.000,0.000|FS:0,0", 16},
      {"[OPT:V,15,128]\r\n", "Idle|MPos:0.000,0.000,0.000|Bf:34,128|FS:0,0", 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    ScriptedLink scripted;
    scripted.controller.set_answer("$I", fmt::format("[VER:1.1h.20190825:]\r\n{}ok\r\n", c.build_info));
    scripted.controller.set_report(std::string(c.report));
    ASSERT_TRUE(scripted.open());
    const auto settings = scripted.link->stream_settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->planner_blocks, c.blocks);
    EXPECT_TRUE(settings->tool_changes);
    EXPECT_TRUE(settings->optional_stops);
  }
}

TEST(StationOperations, TheActiveWorkSystemComesFromTheParserState) {
  ScriptedLink scripted;
  // A bare ok lets the link connect without naming a work system.
  scripted.controller.set_answer("$G", "ok\r\n");
  ASSERT_TRUE(scripted.open());
  Link& link = *scripted.link;
  EXPECT_EQ(link.active_work_system(), 0);  // no "[GC:" report yet

  scripted.controller.send("[GC:G0 G59 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\n");
  // The report was sent unasked, so it is polled for. Systems count from 0 at G54, which makes G59
  // number 5.
  ASSERT_TRUE(poll_until([&] { return link.active_work_system(); }, [](std::uint8_t s) { return s == 5; }));
  EXPECT_EQ(link.probe_start_position()->work_system, 5);
  // The zero of the active system takes its number.
  const std::size_t mark = scripted.controller.received().size();
  // Only the Z flag is true, so the line carries Z0 alone. G10 L20 counts systems from 1, hence P6
  // for system 5.
  ASSERT_TRUE(link.set_work_zero(false, false, true, machine::kActiveWorkSystem));
  EXPECT_TRUE(
      scripted.controller.wait_received([&](std::string_view r) { return r.find("G10 L20 P6 Z0\n", mark) != r.npos; }));
}

TEST(StationOperations, APositionIsReadyOnlyWithAReportNewerThanTheLastAnswer) {
  ScriptedLink scripted;
  ASSERT_TRUE(scripted.open());
  Link* link = scripted.link.get();
  ScriptedController& controller = scripted.controller;
  StatusLog* log = &*scripted.log;
  const auto snapshot = [&] { return link->position_snapshot(); };
  ASSERT_TRUE(poll_until(snapshot, [](const PositionSnapshot& s) { return s.ready; }));
  EXPECT_EQ(link->position_snapshot()->machine_position, (machine::Axes{0, 0, 0}));

  // The controller stops reporting; a line is answered by an error.
  controller.set_report("");
  // An error is an answer too: it makes the last report older than the latest answer, although the
  // position itself has not changed.
  controller.set_answer("G0 X5", "error:20\r\n");
  ASSERT_TRUE(link->send_command("G0 X5"));
  ASSERT_TRUE(log->wait_for([&](const LinkStatus&) { return log->count_machine_events<machine::event::Error>() > 0; },
                            5s, "the error"));
  // Asked three times, because asking again must not make an old position ready.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(link->position_snapshot()->ready);

  controller.set_report("Idle|MPos:1.000,0.000,0.000|FS:0,0");
  ASSERT_TRUE(poll_until(snapshot, [](const PositionSnapshot& s) { return s.ready; }));
  EXPECT_EQ(link->position_snapshot()->machine_position, (machine::Axes{1, 0, 0}));
}

TEST(StationOperations, ConfirmationsForProbingAreUsedUpOnceAndExpire) {
  // The console text counted at the end is English, so the language is fixed for this test.
  vemro::testing::LanguageScope english("en");
  ScriptedLink scripted;
  ASSERT_TRUE(scripted.open());
  Link* link = scripted.link.get();
  StatusLog* log = &*scripted.log;
  using machine::ConfirmAction;
  const auto token = [&](ConfirmAction action) { return link->ask_confirmation(action)->token; };
  // Both the kind and its reason are compared, so that another failure, such as a cancelled call,
  // does not pass for a missing confirmation.
  const auto refused = [](const std::expected<void, LinkError>& answer) {
    return !answer && answer.error().kind == LinkError::Refused &&
           answer.error().refusal.kind == machine::CommandError::ConfirmationMissing;
  };

  const std::uint64_t fresh = token(ConfirmAction::Probing);
  EXPECT_TRUE(link->consume_grid_confirmation(fresh, ConfirmAction::Probing));
  // The grid and position calls draw on the same tokens: once the first has used this one, the
  // second is refused.
  EXPECT_TRUE(refused(link->consume_position_confirmation(fresh, ConfirmAction::Probing)));
  // This token is fresh and its action matches, yet it is refused: a confirmation to start a job
  // does not allow probing.
  EXPECT_TRUE(refused(link->consume_grid_confirmation(token(ConfirmAction::StartJob), ConfirmAction::StartJob)));

  // One issued more than 120 s before: the driver's clock is moved on.
  const std::uint64_t old = token(ConfirmAction::Probing);
  // 120'001 ms is 1 ms past the limit, so the token expires without a real wait. The tick is run
  // through the session, which owns the machine.
  ASSERT_TRUE(link->call<int>([](Session& s) -> std::expected<int, LinkError> {
    s.machine().tick(s.now_ms() + 120'001);
    return 0;
  }));
  EXPECT_TRUE(refused(link->consume_grid_confirmation(old, ConfirmAction::Probing)));
  EXPECT_TRUE(refused(link->consume_grid_confirmation(old, ConfirmAction::Probing)));
  // Each refusal was published before its answer.
  log->poll();
  // The four are the reused token, the StartJob one and the expired one twice.
  EXPECT_EQ(log->count_console("command refused: confirmation missing, expired or already used"), 4u);
}

TEST(StationOperations, AWriteCancelledByAStopQueuesNothing) {
  ScriptedLink scripted;
  ASSERT_TRUE(scripted.open());
  Link* link = scripted.link.get();
  ScriptedController& controller = scripted.controller;
  // The write must be queued before the stop; the test cannot see the
  // queue, so it gives the writer a moment and tries again if that was
  // not enough.
  std::optional<std::string> cancelled;
  for (int attempt = 0; attempt < 10 && !cancelled; ++attempt) {
    // Each attempt writes its own value, 200, 201 and so on. An earlier attempt that did reach the
    // controller therefore cannot be mistaken for the cancelled one in the final search.
    const std::string value = fmt::format("{}", 200 + attempt);
    SessionHold hold(*link);
    std::promise<void> calling;
    auto answer = std::async(std::launch::async, [&] {
      calling.set_value();
      return link->write_settings({{110, value}});
    });
    // This shows only that the thread is running, not that its write is queued; the sleep after it
    // covers the gap.
    calling.get_future().wait();
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(link->request_stop());
    hold.release();
    const auto result = answer.get();
    // Another outcome means the stop did not catch the write in the queue, so the loop tries
    // again.
    if (!result && result.error().kind == LinkError::Cancelled) cancelled = value;
  }
  ASSERT_TRUE(cancelled);
  // A later call has gone through the session after the cancelled one.
  const std::size_t mark = controller.received().size();
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!link->request_parameters()) {  // Restarting until the controller greets
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(1ms);
  }
  // Seeing $# after the mark proves the session has worked past the cancelled write, so its
  // absence below is not just a matter of looking too early.
  ASSERT_TRUE(controller.wait_received([&](std::string_view r) { return r.find("$#\n", mark) != r.npos; }));
  EXPECT_EQ(controller.received().find("$110=" + *cancelled), std::string::npos);
}

}  // namespace
}  // namespace vemro::link
