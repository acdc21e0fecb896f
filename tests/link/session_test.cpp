#include "link/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <new>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/dispatch.hpp"
#include "link/link.hpp"
#include "link_harness.hpp"
#include "records/interrupted_job.hpp"
#include "ring_zone.hpp"
#include "scripted_controller.hpp"
#include "records/machine_slug.hpp"
#include "sim_transport.hpp"
#include "support/filling_disk.hpp"
#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"
#include "usage/counter_file.hpp"
#include "usage/journal_file.hpp"

namespace vemro::link {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::quick_setup;
using testing::SimController;
using testing::start_job;
using testing::start_link;
using testing::StatusLog;
using testing::x_job;
using vemro::testing::TempFolder;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using testing::ring_zone;

profiles::DeviceProfile workshop_profile() {
  auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  profile.id = "atelier";
  profile.name = "Atelier";
  return profile;
}

std::expected<int, LinkError> spindle_on(Link& link) {
  return link.call<int>([](Session& session) -> std::expected<int, LinkError> {
    const auto prompt = session.machine().ask_confirmation(machine::ConfirmAction::SpindleOn);
    if (auto on = session.machine().spindle_on(10000, 1, prompt.token, machine::ConfirmAction::SpindleOn); !on) {
      return std::unexpected(LinkError::refused(on.error()));
    }
    return 0;
  });
}

std::vector<usage::JournalEntry> journal_of(const fs::path& state) {
  auto entries = usage::read_journal(state / "journal");
  EXPECT_TRUE(entries);
  return entries ? *entries : std::vector<usage::JournalEntry>{};
}

// Runs `command` on a thread of its own and sends a STOP once it is under
// way, `delay` after the thread began: gives its answer, and whether the
// controller had its reset by the time the command answered.
template <class Command>
auto stop_during(Link& link, SimController& controller, Command command,
                 std::chrono::milliseconds delay = 5ms) {
  std::atomic<bool> begun{false};
  std::optional<decltype(command())> answer;
  bool reset_first = false;
  const std::size_t resets = count_of(controller.written(), "\x18");
  std::thread worker([&] {
    begun = true;
    answer.emplace(command());
    reset_first = count_of(controller.written(), "\x18") > resets;
  });
  while (!begun) std::this_thread::yield();
  // A moment, for the command to take the STOP count; the check it then
  // starts takes much longer.
  std::this_thread::sleep_for(delay);
  EXPECT_TRUE(link.request_stop());
  worker.join();
  return std::pair{std::move(*answer), reset_first};
}

template <class T>
bool cancelled(const std::expected<T, LinkError>& answer) {
  return !answer && answer.error().kind == LinkError::Cancelled;
}

// After a STOP: the machine at rest with no job, unlocked should the reset
// have come during a move, then idle.
::testing::AssertionResult back_to_idle(Link& link, StatusLog& log) {
  const auto at_rest = log.wait_for(
      [](const LinkStatus& s) {
        return !s.job_file &&
               (s.grbl_state.kind == machine::GrblState::Idle || s.grbl_state.kind == machine::GrblState::Alarm);
      },
      7500ms, "the machine at rest again");
  if (!at_rest) return at_rest;
  if (log.last().grbl_state.kind == machine::GrblState::Alarm && !link.reset_and_unlock()) {
    return ::testing::AssertionFailure() << "the unlock was refused";
  }
  return log.wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Idle; }, 7500ms,
                      "the machine idle again");
}

// Short moves to and fro, `lines` lines in all.
std::string to_and_fro(int lines) {
  std::string text = "G21 G90 G1 F3000\n";
  for (int i = 1; i < lines; ++i) text += i % 2 ? "X-1.25\n" : "X-2.5\n";
  return text;
}

class SessionTest : public ::testing::Test {
 protected:
  vemro::testing::LanguageScope english_{"en"};
  TempFolder state_;
  profiles::DeviceProfile profile_ = workshop_profile();
  SimController controller_{quick_setup(profile_)};
};

TEST_F(SessionTest, ALongJobStreamsToItsEndWithItsJournalAndItsTime) {
  auto link = start_link(controller_.transport(), profile_, state_.path());
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  const auto started = start_job(*link, x_job(10'000));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->lines, 10'000u);
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.job_file.has_value(); }, 5s, "the job shown"));
  EXPECT_EQ(log.last().job_file, "piece.nc");
  EXPECT_EQ(log.last().total, 10'000u);
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return !s.job_file; }, 120s, "the end of the job"));
  const auto ended = std::find_if(log.events().begin(), log.events().end(), [](const LinkEvent& e) {
    const auto* m = std::get_if<link_event::Machine>(&e);
    return m && std::holds_alternative<machine::event::JobEnded>(m->event);
  });
  ASSERT_NE(ended, log.events().end());
  EXPECT_TRUE(std::get<machine::event::JobEnded>(std::get<link_event::Machine>(*ended).event).completed);
  link->close();

  const auto journal = journal_of(state_.path());
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].event, usage::JournalEvent::Start);
  EXPECT_EQ(journal[0].file, "piece.nc");
  EXPECT_EQ(journal[0].machine, "sim");
  EXPECT_EQ(journal[0].device, "Atelier");
  EXPECT_EQ(journal[0].estimate_s, 60.0);
  EXPECT_EQ(journal[1].event, usage::JournalEvent::End);
  EXPECT_EQ(journal[1].job, journal[0].job);
  EXPECT_EQ(journal[1].lines_done, 10'000u);
  EXPECT_FALSE(journal[1].reason);
  ASSERT_TRUE(journal[1].duration_s);

  const auto counters = vemro::testing::read_text(state_ / "Compteurs" / "atelier.json");
  const auto usage = usage::parse_counter(counters);
  ASSERT_TRUE(usage) << counters;
  EXPECT_GT(usage->machine_s, 0.5);
  EXPECT_LE(usage->machine_s, *journal[1].duration_s + 1);
}

// The state folder's disk is full while jobs run: their journal lines wait
// in memory, and the console and the events name the journal's file. Once
// space returns, the next job's start writes them first, which is said
// once, and every line of the journal reads. Lines still kept when the
// connection closes are named lost.
TEST_F(SessionTest, AFullDiskKeepsTheJournalLinesUntilSpaceReturns) {
  vemro::testing::FillingDisk disk;
  LinkSetup setup{controller_.transport(), "sim", LinkOptions::for_machine(profile_, false, state_.path()),
                  profile_, state_.path(), false, {}, nullptr, {}, {}, {}};
  setup.journal_steps = &disk;
  auto started = Link::start(std::move(setup));
  ASSERT_TRUE(started);
  auto link = *started;
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  std::size_t jobs = 0;
  const auto run_job = [&] {
    ASSERT_TRUE(start_job(*link, x_job(20)));
    ++jobs;
    ASSERT_TRUE(log.wait_for(
        [&](const LinkStatus&) { return log.count_machine_events<machine::event::JobEnded>() == jobs; }, 20s,
        "the end of the job"));
  };
  const std::string file = (state_ / "journal" / usage::kJournalFileName).string();
  const std::string kept = "journal not written (" + file +
                           "): No space left on device; the record is kept and will be written once space returns";

  disk.room = 0;
  run_job();
  EXPECT_EQ(log.count_console(kept), 2u);
  EXPECT_EQ(std::count_if(log.events().begin(), log.events().end(),
                          [&](const LinkEvent& e) {
                            const auto* error = std::get_if<link_event::JournalError>(&e);
                            return error && error->text == kept;
                          }),
            2);

  disk.room = vemro::testing::FillingDisk::kUnbounded;
  run_job();
  EXPECT_EQ(log.count_console("journal written again (" + file + "): the 2 kept records are in it"), 1u);
  std::vector<usage::JournalEntry> journal;
  EXPECT_EQ(usage::visit_journal(state_ / "journal", [&](usage::JournalEntry& e) { journal.push_back(e); }), 0u);
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].event, usage::JournalEvent::Start);
  EXPECT_EQ(journal[1].event, usage::JournalEvent::End);
  EXPECT_EQ(journal[1].job, journal[0].job);
  EXPECT_EQ(journal[2].event, usage::JournalEvent::Start);
  EXPECT_EQ(journal[3].event, usage::JournalEvent::End);
  EXPECT_EQ(journal[3].job, journal[2].job);
  EXPECT_LT(journal[1].job, journal[2].job);

  disk.room = 0;
  run_job();
  link->close();
  log.poll();
  const std::string lost = "journal not written (" + file +
                           "): No space left on device; the connection ends, so the kept records are lost: the start "
                           "of job ";
  const auto told = std::find_if(log.console().begin(), log.console().end(),
                                 [&](const Notice& n) { return n.text.starts_with(lost); });
  ASSERT_NE(told, log.console().end()) << log.console_text(5);
  EXPECT_NE(told->text.find(" (“piece.nc”), the end of job "), std::string::npos) << told->text;
  EXPECT_EQ(journal_of(state_.path()).size(), 4u);
}

TEST_F(SessionTest, AnInterruptedJobIsJournaledWithItsFirstReason) {
  struct Case {
    const char* name;
    std::function<void(Link&, SimController&)> interrupt;
    usage::JournalReason reason;
    std::string_view detail;
  };
  const Case kCases[] = {
      {"alarm, then STOP",
       [](Link& link, SimController& controller) {
         controller.with_sim([](virt::CncSim& sim) { sim.raise_alarm(virt::GrblAlarm::HardLimit, true); });
         StatusLog log(link);
         ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.alarm.has_value(); }, 10s, "the alarm"));
         EXPECT_EQ(log.last().alarm->code, 1);
         ASSERT_TRUE(link.request_stop());
       },
       usage::JournalReason::Alarm, "alarm 1: "},
      {"STOP", [](Link& link, SimController&) { ASSERT_TRUE(link.request_stop()); },
       usage::JournalReason::EmergencyStop, "STOP requested"},
      {"job stop",
       [](Link& link, SimController&) {
         EXPECT_TRUE(link.call<int>([](Session& s) -> std::expected<int, LinkError> {
           if (auto stopped = s.request_job_stop(); !stopped)
             return std::unexpected(LinkError::refused(stopped.error()));
           return 0;
         }));
       },
       usage::JournalReason::Stopped, "job stop requested"},
      {"closing", [](Link& link, SimController&) { link.close(); }, usage::JournalReason::Closed,
       "connection closed during the job"},
  };
  for (const auto& c : kCases) {
    TempFolder state;
    SimController controller(quick_setup(profile_));
    auto link = start_link(controller.transport(), profile_, state.path());
    StatusLog log(*link);
    ASSERT_TRUE(log.wait_connected()) << c.name;
    ASSERT_TRUE(start_job(*link, x_job(3000))) << c.name;
    ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.acked > 50; }, 20s, "mid-job")) << c.name;
    c.interrupt(*link, controller);
    ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return !s.job_file; }, 20s, "the end of the job")) << c.name;
    link->close();
    const auto journal = journal_of(state.path());
    ASSERT_EQ(journal.size(), 2u) << c.name;
    EXPECT_EQ(journal[1].event, usage::JournalEvent::Interrupted) << c.name;
    EXPECT_EQ(journal[1].reason, c.reason) << c.name;
    ASSERT_TRUE(journal[1].detail) << c.name;
    EXPECT_TRUE(journal[1].detail->starts_with(c.detail)) << c.name << ": " << *journal[1].detail;
    EXPECT_GT(journal[1].lines_done, 50u) << c.name;
  }
}

// A link opened after a lost one (the hub's ConnectChoice tells it) finds a
// board whose USB port came back: its greeting is a restart, its work
// position unknown, and a job's start is refused until it is homed.
TEST_F(SessionTest, ALinkAfterALostOneTakesTheBoardsGreetingForARestart) {
  testing::ScriptedController controller;
  const auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::smoothieware);
  LinkOptions options = LinkOptions::for_machine(profile, false, state_.path());
  options.port_found_again = true;
  auto started = Link::start(LinkSetup{controller.transport(), "sim", std::move(options), profile, state_.path(),
                                       false, {}, nullptr, &bridge::for_firmware, {}, {}});
  ASSERT_TRUE(started) << started.error().message();
  const auto link = *started;
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  EXPECT_EQ(log.count_console("the board's port came back after the link was lost: the board may have restarted, so "
                              "its position and work offsets are lost. Home the machine again ($H) before any job"),
            1u);
  EXPECT_FALSE(log.poll().work_position.has_value());
  auto job = start_job(*link, x_job(10));
  for (int i = 0; i < 500 && !job && job.error().message().starts_with("settings not read yet"); ++i) {
    std::this_thread::sleep_for(10ms);
    job = start_job(*link, x_job(10));
  }
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().message().starts_with("job not started: the board restarted by itself"))
      << job.error().message();
  link->close();
}

// A Smoothieware board that greets again mid-job ("Smoothie", then "ok")
// has restarted by itself: the journal tells the job's end by the restart.
// Before, it read "unknown cause".
TEST_F(SessionTest, AJobEndedByTheBoardsOwnRestartIsJournaledSo) {
  testing::ScriptedController controller;
  const auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::smoothieware);
  auto started = Link::start(LinkSetup{controller.transport(),
                                       "sim",
                                       LinkOptions::for_machine(profile, false, state_.path()),
                                       profile,
                                       state_.path(),
                                       false,
                                       {},
                                       nullptr,
                                       &bridge::for_firmware,
                                       {},
                                       {}});
  ASSERT_TRUE(started) << started.error().message();
  const auto link = *started;
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  // The board answers the hub's first questions before a start goes (a
  // start before them is refused, and asked again); then it holds its
  // answers, and the job stays running.
  auto job = start_job(*link, x_job(2000));
  for (int i = 0; i < 500 && !job && job.error().message().starts_with("settings not read yet"); ++i) {
    std::this_thread::sleep_for(10ms);
    job = start_job(*link, x_job(2000));
  }
  ASSERT_TRUE(job) << job.error().message();
  controller.hold_answers(true);
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.job_file.has_value(); }, 5s, "the job shown"));
  controller.send("Smoothie\r\nok\r\n");
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return !s.job_file; }, 5s, "the end of the job"));
  EXPECT_EQ(log.count_console("the board restarted by itself: its position and work offsets are lost. Home the "
                              "machine again ($H) before any job"),
            1u);
  link->close();
  const auto journal = journal_of(state_.path());
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].event, usage::JournalEvent::Interrupted);
  EXPECT_EQ(journal[1].reason, usage::JournalReason::Reset);
  EXPECT_EQ(journal[1].detail, "the board restarted");
}

// A job's load and dry run take seconds for the largest. A STOP that comes
// meanwhile resets the controller at once, and the start that follows is
// cancelled: no line of the job goes. (Should the STOP come before the
// start took the STOP count, the job starts, and the test tries again.)
TEST_F(SessionTest, AStopDuringAJobsCheckResetsTheControllerAndCancelsTheStart) {
  auto link = start_link(controller_.transport(), profile_, state_.path());
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  const base::SharedText job(to_and_fro(200'000));
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto prompt = link->ask_confirmation(machine::ConfirmAction::StartJob);
    ASSERT_TRUE(prompt);
    const std::size_t lines_before = count_of(controller_.written(), "X-1.25");
    JobStartRequest request{"piece.nc", job, prompt->token, machine::ConfirmAction::StartJob, {}, std::nullopt, {}, {}};
    const auto [answer, reset_first] = stop_during(
        *link, controller_, [&] { return link->start_job(std::move(request)); }, 5ms * (1 << attempt));
    if (cancelled(answer)) {
      EXPECT_TRUE(reset_first) << "the STOP waited for the job's check";
      EXPECT_EQ(answer.error().message(), "command cancelled by STOP");
      EXPECT_EQ(count_of(controller_.written(), "X-1.25"), lines_before) << "a line of the cancelled job went";
      ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Idle; },
                               7500ms, "the controller back after its reset"));
      EXPECT_FALSE(log.last().job_file);
      return;
    }
    // The job started: it is stopped, and the test tries again.
    ASSERT_TRUE(link->request_stop());
    ASSERT_TRUE(back_to_idle(*link, log));
  }
  FAIL() << "no STOP came during the job's check";
}

// The `i`th of moves to and fro in a corner of the ring's box, outside the
// ring: each is checked against every side.
std::string_view corner_move(int i) { return i % 2 ? "G0 X-72.5 Y-72.5" : "G0 X-73 Y-72"; }

// The keep-out check of a client's long list against a zone of many
// points: a STOP meanwhile resets the jogging controller at once, and the
// check's answer is cancelled.
TEST_F(SessionTest, AStopDuringAKeepOutCheckResetsTheJoggingControllerAtOnce) {
  auto link = start_link(controller_.transport(), profile_, state_.path());
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  ASSERT_TRUE(link->set_project_zones({ring_zone(static_cast<int>(profiles::kMaxPolygonPoints))}, true, 3));
  std::vector<std::string> lines;
  for (int i = 0; i < 25'000; ++i) lines.emplace_back(corner_move(i));
  // The STOP must come after the check took the STOP count and before it
  // ends; how long the first takes depends on the load, so the delay grows
  // when the STOP came first and shrinks when the check was over first.
  std::chrono::milliseconds delay = 5ms;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The work zero where the tool stands, in force once the controller
    // has taken it (a reset makes it unknown until it is read again).
    ASSERT_TRUE(link->set_work_zero(true, true, true, machine::kActiveWorkSystem));
    auto clear = link->check_raw_lines({lines[0], lines[1]});
    for (const auto limit = Clock::now() + 7500ms; !(clear && !*clear) && Clock::now() < limit;) {
      std::this_thread::sleep_for(1ms);
      clear = link->check_raw_lines({lines[0], lines[1]});
    }
    ASSERT_TRUE(clear && !*clear) << (clear ? clear->value_or("") : clear.error().message());
    const auto jog = link->jog_step(machine::JogStep{.dx = 100, .dy = 0, .dz = 0, .feed = 300});
    ASSERT_TRUE(jog) << jog.error().message();
    ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Jog; },
                             7500ms, "the jog"));
    const auto [answer, reset_first] =
        stop_during(*link, controller_, [&] { return link->check_raw_lines(lines); }, delay);
    if (cancelled(answer)) {
      EXPECT_TRUE(reset_first) << "the STOP waited for the keep-out check";
      return;
    }
    // The STOP came after the check (all clear), or before it took the
    // STOP count (it then finds the work zero unknown): again, once the
    // controller is back.
    const bool check_first = answer && !*answer;
    delay = check_first ? std::max(delay / 2, 1ms) : delay * 2;
    ASSERT_TRUE(back_to_idle(*link, log));
  }
  FAIL() << "no STOP came during the keep-out check";
}

// Starts `job` as start_job does, again while the start is refused because
// the machine changed during its check: the work zero set just before is
// read back from the controller meanwhile.
std::expected<machine::JobStartReport, LinkError> start_once_read(Link& link, const std::string& job) {
  for (int tries = 1;; ++tries) {
    auto started = start_job(link, job);
    const bool outdated = !started && started.error().kind == LinkError::Refused &&
                          started.error().refusal.kind == machine::CommandError::JobCheckOutdated;
    if (!outdated || tries == 20) return started;
  }
}

// A job paused at its program stop before any move, whose rest goes to
// and fro in the corner of the ring's box: with the ring on, the keep-out
// check of its resume takes a while. A STOP meanwhile resets the
// controller at once and cancels the resume: no line of the rest goes.
// (Should the STOP come before the resume took the STOP count, the resume
// is refused for want of a paused job, and the test tries again.)
TEST_F(SessionTest, AStopDuringAResumesKeepOutCheckResetsTheControllerAndCancelsTheResume) {
  auto link = start_link(controller_.transport(), profile_, state_.path());
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  std::string job = "G21 G90\nM0\n";
  for (int i = 0; i < 100'000; ++i) (job += corner_move(i)) += '\n';
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(link->set_project_zones({}, false, 3));
    ASSERT_TRUE(link->set_work_zero(true, true, true, machine::kActiveWorkSystem));
    const auto started = start_once_read(*link, job);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(
        log.wait_for([](const LinkStatus& s) { return s.job_file && s.job_state.kind == JobState::ProgramStop; },
                     7500ms, "the job at its program stop"));
    ASSERT_TRUE(link->set_project_zones({ring_zone(static_cast<int>(profiles::kMaxPolygonPoints))}, true, 3));
    const auto prompt = link->ask_confirmation(machine::ConfirmAction::ResumeJob);
    ASSERT_TRUE(prompt);
    const auto [answer, reset_first] = stop_during(
        *link, controller_, [&] { return link->resume_job(prompt->token, machine::ConfirmAction::ResumeJob); },
        5ms * (1 << attempt));
    if (cancelled(answer)) {
      EXPECT_TRUE(reset_first) << "the STOP waited for the resume's check";
      EXPECT_EQ(answer.error().message(), "command cancelled by STOP");
      EXPECT_TRUE(link->confirmation_unused(prompt->token).value_or(false));
      ASSERT_TRUE(back_to_idle(*link, log));
      EXPECT_EQ(count_of(controller_.written(), "X-73"), 0u) << "a line of the cancelled resume went";
      return;
    }
    ASSERT_FALSE(answer) << "resumed, though a STOP came";
    ASSERT_TRUE(back_to_idle(*link, log));
  }
  FAIL() << "no STOP came during the resume's check";
}

// A resume checked, then a change to what the check read (another
// device's zones): the resume is refused, nothing goes, the job stays
// paused and the confirmation unused; checked again, it goes on.
TEST_F(SessionTest, AResumeWhoseCheckNoLongerHoldsIsRefused) {
  auto link = start_link(controller_.transport(), profile_, state_.path());
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  ASSERT_TRUE(link->set_work_zero(true, true, true, machine::kActiveWorkSystem));
  ASSERT_TRUE(start_once_read(*link, "G21 G90\nM0\nG0 X-2\n"));
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.job_state.kind == JobState::ProgramStop; }, 7500ms,
                           "the job at its program stop"));
  ASSERT_TRUE(link->set_project_zones({ring_zone(40)}, true, 3));
  ResumeCheck checked = link->check_resume();
  ASSERT_TRUE(checked);
  ASSERT_TRUE(link->set_project_zones({ring_zone(41)}, true, 3));
  const auto prompt = link->ask_confirmation(machine::ConfirmAction::ResumeJob);
  ASSERT_TRUE(prompt);
  const auto refused = link->resume_job(prompt->token, machine::ConfirmAction::ResumeJob, std::move(checked));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the machine changed while the job was checked: check it again");
  EXPECT_EQ(count_of(controller_.written(), "X-2"), 0u);
  EXPECT_EQ(log.last().job_state.kind, JobState::ProgramStop);
  EXPECT_TRUE(link->confirmation_unused(prompt->token).value_or(false));
  const auto resumed = link->resume_job(prompt->token, machine::ConfirmAction::ResumeJob);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_TRUE(
      controller_.wait_written([](const std::string& w) { return w.find("X-2") != std::string::npos; }, 7500ms));
}

TEST_F(SessionTest, ALostConnectionEndsTheJobAndTheSession) {
  auto link = start_link(controller_.transport(), profile_, state_.path());
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  ASSERT_TRUE(start_job(*link, x_job(3000)));
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.acked > 20; }, 20s, "mid-job"));
  controller_.fail_reads("cable unplugged");
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.link == LinkState::Disconnected; }, 10s, "the end"));
  EXPECT_EQ(log.last().error, "cable unplugged");
  EXPECT_EQ(log.count_events<link_event::LinkLost>(), 1u);
  EXPECT_EQ(log.count_events<link_event::Closed>(), 0u);
  EXPECT_EQ(log.count_console("connection lost: cable unplugged"), 1u);
  EXPECT_EQ(log.count_console("connection closed"), 0u);
  EXPECT_FALSE(link->is_open());
  EXPECT_EQ(link->call<int>([](Session&) -> std::expected<int, LinkError> { return 0; }).error().kind,
            LinkError::Closed);

  const auto journal = journal_of(state_.path());
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].event, usage::JournalEvent::Interrupted);
  EXPECT_EQ(journal[1].reason, usage::JournalReason::LinkLost);
  EXPECT_EQ(journal[1].detail, "connection lost: cable unplugged");
}

// A genuine GRBL 1.1h refuses "$I", "$$" and "$#" while it runs a job
// (error 8), and so does the simulated one. A controller that does not
// restart when the link opens (reached over the network, say) sends no
// greeting, and the start-up queries go 1.5 s after the opening: a job
// started before had them go out mid-job, and the controller stayed unread
// for the rest of the session. A start now waits for their answers.
TEST_F(SessionTest, AJobStartsOnlyOnceTheControllerHasBeenRead) {
  controller_.with_sim([](virt::CncSim& sim) { sim.take_output(); });  // its greeting, long gone
  auto link = start_link(controller_.transport(), profile_, state_.path());
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Idle; }, 5s,
                           "the first report"));
  std::string slow = "G21 G91 G1 F600\n";  // 4 s of short lines: still streaming after 1.5 s
  for (int i = 0; i < 400; ++i) slow += "X-0.1\n";
  const auto early = start_job(*link, slow);
  ASSERT_FALSE(early) << "a job started before the controller was read";
  EXPECT_EQ(early.error().message(), "settings not read yet: wait for the machine to answer");

  ASSERT_TRUE(log.wait_connected());
  auto started = start_job(*link, x_job(300));
  for (const auto limit = Clock::now() + 5s; !started && Clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
    started = start_job(*link, x_job(300));
  }
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return !s.job_file; }, 60s, "the end of the job"));
  EXPECT_TRUE(log.last().version);
  EXPECT_TRUE(log.last().travel);
  const auto busy = std::count_if(log.events().begin(), log.events().end(), [](const LinkEvent& e) {
    const auto* m = std::get_if<link_event::Machine>(&e);
    const auto* error = m ? std::get_if<machine::event::Error>(&m->event) : nullptr;
    return error && error->code == 8;
  });
  EXPECT_EQ(busy, 0);
}

// The simulated controller's transport, which throws from its next read
// once told to, as a driver or a port that runs out of memory would; its
// writes too when told so.
struct TransportFaults {
  std::atomic<bool> reads{false};
  std::atomic<bool> writes{false};
};

class ThrowingTransport final : public Transport {
 public:
  ThrowingTransport(std::unique_ptr<Transport> inner, std::shared_ptr<TransportFaults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  platform::IoResult<std::size_t> read(std::span<char> buffer) override {
    if (faults_->reads.load()) throw std::bad_alloc();
    return inner_->read(buffer);
  }
  platform::IoResult<void> write_all(std::string_view bytes) override {
    if (faults_->writes.load()) throw std::bad_alloc();
    return inner_->write_all(bytes);
  }

 private:
  std::unique_ptr<Transport> inner_;
  std::shared_ptr<TransportFaults> faults_;
};

// Fails the session as a call that throws does; its caller is answered,
// not left waiting.
void throw_from_a_call(Link& link) {
  const auto answer = link.call<int>([](Session&) -> std::expected<int, LinkError> { throw std::bad_alloc(); });
  EXPECT_EQ(answer.error().kind, LinkError::Closed);
}

// A failure on the session thread ends that session as a lost connection
// does (the job journaled as interrupted, the reason on the console, later
// calls answered Closed), and nothing else: the process, and every other
// link, go on.
TEST_F(SessionTest, AFailingSessionEndsAsALostConnection) {
  struct Case {
    const char* name;
    std::function<void(Link&, TransportFaults&)> fail;
  };
  const Case kCases[] = {
      {"the transport throws", [](Link&, TransportFaults& faults) { faults.reads = true; }},
      {"an operation throws", [](Link& link, TransportFaults&) { throw_from_a_call(link); }},
  };
  for (const auto& c : kCases) {
    TempFolder state;
    SimController controller(quick_setup(profile_));
    auto faults = std::make_shared<TransportFaults>();
    auto link = start_link(std::make_unique<ThrowingTransport>(controller.transport(), faults), profile_, state.path());
    StatusLog log(*link);
    ASSERT_TRUE(log.wait_connected()) << c.name;
    ASSERT_TRUE(start_job(*link, x_job(3000))) << c.name;
    ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.acked > 20; }, 20s, "mid-job")) << c.name;
    c.fail(*link, *faults);
    ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.link == LinkState::Disconnected; }, 10s, "the end"))
        << c.name;
    EXPECT_EQ(log.last().error, "session failure (std::bad_alloc)") << c.name;
    EXPECT_EQ(log.count_events<link_event::LinkLost>(), 1u) << c.name;
    EXPECT_EQ(log.count_console("connection lost: session failure (std::bad_alloc)"), 1u) << c.name;
    EXPECT_FALSE(link->is_open()) << c.name;
    EXPECT_EQ(link->call<int>([](Session&) -> std::expected<int, LinkError> { return 0; }).error().kind,
              LinkError::Closed)
        << c.name;
    EXPECT_EQ(link->request_stop().error().kind, LinkError::Closed) << c.name;

    const auto journal = journal_of(state.path());
    ASSERT_EQ(journal.size(), 2u) << c.name;
    EXPECT_EQ(journal[1].event, usage::JournalEvent::Interrupted) << c.name;
    EXPECT_EQ(journal[1].reason, usage::JournalReason::LinkLost) << c.name;
    EXPECT_EQ(journal[1].detail, "connection lost: session failure (std::bad_alloc)") << c.name;
  }
}

// The controller of a failed session would run on through its buffer, the
// spindle turning, with no client's STOP reaching it until the link opens
// again. While the transport still writes, the session resets it as STOP
// does before it ends, and says so; a transport that no longer writes gets
// nothing, and the console claims nothing.
TEST_F(SessionTest, AFailingSessionStopsTheControllerItCanStillReach) {
  struct Case {
    const char* name;
    bool writes;  // the transport still writes
    std::function<void(Link&, TransportFaults&)> fail;
  };
  const Case kCases[] = {
      {"the transport's read throws", true, [](Link&, TransportFaults& faults) { faults.reads = true; }},
      {"an operation throws", true, [](Link& link, TransportFaults&) { throw_from_a_call(link); }},
      {"the transport throws both ways", false,
       [](Link&, TransportFaults& faults) {
         faults.writes = true;
         faults.reads = true;
       }},
  };
  // Long moves with the spindle on: the controller's buffer holds a minute
  // of motion.
  std::string job = "G21 G90 M3 S10000\nG1 F3000\n";
  for (int i = 0; i < 20; ++i) job += i % 2 == 0 ? "X-250\n" : "X-10\n";
  constexpr std::string_view kNotice = "session failure: STOP sent to the controller before the connection closes";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimController controller(quick_setup(profile_));
    auto faults = std::make_shared<TransportFaults>();
    auto link = start_link(std::make_unique<ThrowingTransport>(controller.transport(), faults), profile_);
    StatusLog log(*link);
    ASSERT_TRUE(log.wait_connected());
    const auto started = start_job(*link, job);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(log.wait_for(
        [&](const LinkStatus&) {
          return controller.with_sim(
              [](virt::CncSim& sim) { return sim.position[0] < -10 && sim.spindle_speed() > 0; });
        },
        20s, "moving, the spindle on"));
    c.fail(*link, *faults);
    ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.link == LinkState::Disconnected; }, 10s, "the end"));
    EXPECT_EQ(log.count_console(std::string(kNotice)), c.writes ? 1u : 0u);
    if (!c.writes) continue;
    // Nothing reads the controller any more: its time is run here.
    const auto [stopped_at, buffered] =
        controller.with_sim([](virt::CncSim& sim) { return std::pair(sim.position, sim.planner.size()); });
    EXPECT_EQ(buffered, 0u);
    controller.with_sim([](virt::CncSim& sim) { sim.run_for(3000); });
    controller.with_sim([&](virt::CncSim& sim) {
      EXPECT_EQ(sim.position, stopped_at) << "the machine ran on";
      EXPECT_EQ(sim.spindle_speed(), 0);
      EXPECT_EQ(sim.state_text(), "Alarm");
    });
  }
  const vemro::testing::LanguageScope french("fr");
  // The French console line of the same failure.
  SimController controller(quick_setup(profile_));
  auto faults = std::make_shared<TransportFaults>();
  auto link = start_link(std::make_unique<ThrowingTransport>(controller.transport(), faults), profile_);
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  faults->reads = true;
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.link == LinkState::Disconnected; }, 10s, "the end"));
  EXPECT_EQ(log.count_console("panne de la session : ARRÊT envoyé au contrôleur avant de fermer la liaison"), 1u);
}

TEST_F(SessionTest, ClosingAQuietMachineSendsOnlyTheJogCancel) {
  auto link = start_link(controller_.transport(), profile_);
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  const std::size_t before = controller_.written().size();
  link->close();
  const std::string after = controller_.written().substr(before);
  EXPECT_EQ(count_of(after, "\x85"), 1u);
  EXPECT_EQ(count_of(after, "M5"), 0u);
  EXPECT_EQ(count_of(after, "M9"), 0u);
  EXPECT_EQ(link->status().link, LinkState::Disconnected);
}

TEST_F(SessionTest, ClosingWithTheSpindleOnSwitchesItOffOnce) {
  for (const bool answers : {true, false}) {
    SimController controller(quick_setup(profile_));
    auto link = start_link(controller.transport(), profile_);
    StatusLog log(*link);
    ASSERT_TRUE(log.wait_connected());
    ASSERT_TRUE(spindle_on(*link));
    ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.spindle == 1; }, 5s, "the spindle on"));
    if (!answers) controller.mute();
    const std::size_t before = controller.written().size();
    const auto start = Clock::now();
    link->close();
    const auto closing = Clock::now() - start;
    const std::string after = controller.written().substr(before);
    EXPECT_EQ(count_of(after, "M5\n"), 1u) << answers;
    EXPECT_EQ(count_of(after, "M9\n"), 1u) << answers;
    if (answers) {
      EXPECT_LT(closing, 3s);  // ended once both were acknowledged, long before the grace
    } else {
      EXPECT_GE(closing, 4900ms);
      EXPECT_LT(closing, 7s);
    }
  }
}

TEST_F(SessionTest, AContinuousJogWithoutHeartbeatIsCancelled) {
  auto link = start_link(controller_.transport(), profile_);
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  const auto start = Clock::now();
  ASSERT_TRUE(link->call<int>([](Session& s) -> std::expected<int, LinkError> {
    if (auto jog = s.start_continuous_jog(0, false, 1000); !jog)
      return std::unexpected(LinkError::refused(jog.error()));
    return 0;
  }));
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.continuous_jog; }, 1s, "the watch"));
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return !s.continuous_jog; }, 5s, "the cancel"));
  const auto cancelled = controller_.first_write_of('\x85');
  ASSERT_TRUE(cancelled);
  EXPECT_GE(*cancelled - start, 490ms);
  EXPECT_LT(*cancelled - start, 2000ms);
  log.wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Idle; }, 5s);
  EXPECT_EQ(log.count_console("continuous jog stopped: the interface no longer renews it (heartbeat lost)"), 1u);
  EXPECT_EQ(log.count_events<link_event::JogHeartbeatLost>(), 1u);
  EXPECT_EQ(count_of(controller_.written(), "\x85"), 1u);
}

TEST_F(SessionTest, ReadSettingsAreCheckedAndKeptWhenTheyChanged) {
  const fs::path backups = state_ / "Réglages des contrôleurs" / "atelier";
  for (int round = 0; round < 2; ++round) {
    SimController controller(quick_setup(profile_));
    auto link = start_link(controller.transport(), profile_, state_.path());
    StatusLog log(*link);
    ASSERT_TRUE(log.wait_connected());
    EXPECT_EQ(log.count_events<link_event::SettingsChecked>(), 1u) << round;
    // The same controller again: nothing new to keep.
    EXPECT_EQ(log.count_events<link_event::SettingsArchived>(), round == 0 ? 1u : 0u) << round;
  }
  ASSERT_TRUE(fs::is_directory(backups));
  EXPECT_EQ(std::distance(fs::directory_iterator(backups), fs::directory_iterator()), 1);
}

TEST_F(SessionTest, InterruptedJobFilesAreReadBackAndKeptInStep) {
  const fs::path folder = state_ / "Jobs interrompus" / "atelier";
  fs::create_directories(folder);
  station::InterruptedJob job;
  job.file = "old.nc";
  job.gcode = "G0 X1\n";
  job.total = 1;
  vemro::testing::write_text(folder / "job.json", station::InterruptedJob::write(job, std::nullopt));
  vemro::testing::write_text(folder / "job.nc", job.gcode);

  auto link = start_link(controller_.transport(), profile_, state_.path());
  {
    auto station = link->station();
    auto& records = station->job_records();
    ASSERT_TRUE(records.interrupted());
    EXPECT_EQ(records.interrupted()->summary->reason, "Vemro stopped during the job");
    job.file = "new.nc";
    job.gcode = "G0 X2\n";
    records.start(job, link->now_ms());
    link->sync_interrupted_job_files(station);
  }
  EXPECT_EQ(vemro::testing::read_text(folder / "job.nc"), "G0 X2\n");
  EXPECT_NE(vemro::testing::read_text(folder / "job.json").find("new.nc"), std::string::npos);

  // A folder that cannot be made: the user is told.
  auto other = profile_;
  other.id = "blocked";
  vemro::testing::write_text(state_ / "Jobs interrompus" / "blocked", "");
  SimController second(quick_setup(other));
  auto blocked = start_link(second.transport(), other, state_.path());
  {
    auto station = blocked->station();
    station->job_records().start(job, 0);
    blocked->sync_interrupted_job_files(station);
  }
  StatusLog log(*blocked);
  log.poll();
  // The session may add lines of its own after it.
  const auto& lines = log.console();
  const auto told = std::ranges::find_if(
      lines, [](const machine::Notice& line) { return line.text.starts_with("interrupted job could not be saved: "); });
  ASSERT_NE(told, lines.end());
  EXPECT_EQ(told->level, machine::kNoticeWarning);
}

}  // namespace
}  // namespace vemro::link
