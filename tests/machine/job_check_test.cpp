// A job checked away from the owner's thread: the check reads a copy of the
// machine, and the start refuses a check that the machine no longer matches.
#include "machine/job_check.hpp"

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/job_harness.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

constexpr std::string_view kJob = "G0 X1\nM0\nG0 X2\n";

std::expected<JobStartReport, CommandError> start_checked(Machine& m, CheckedJob checked) {
  const auto prompt = m.ask_confirmation(ConfirmAction::StartJob);
  return m.start_checked_job(std::move(checked), prompt.token, ConfirmAction::StartJob);
}

TEST(JobCheck, AJobCheckedOnAnotherThreadStartsWhileTheMachineHolds) {
  FakeController c;
  Machine& m = c.machine();
  c.run(opened_and_read(idle_at("0,0,10")));
  auto checking = std::async(std::launch::async, [basis = m.job_check_basis()] {
    return check_job(kJob, basis, preflight::JobCheckRequest{});
  });
  // The owner goes on reading the controller meanwhile.
  c.run({tick(1700), sent("?"), feed(1710, idle_at("0,0,10"))});
  const auto started = start_checked(m, checking.get());
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->lines, 3u);
  EXPECT_EQ(started->stops, 1u);
  c.run({sent("G0 X1\nG4 P0\n"), skip_notices(), raised(event::JobStarted{3})});
}

// Anything the check read that changes makes it stale: the start is
// refused, nothing is sent and the confirmation stays usable.
TEST(JobCheck, AStaleCheckIsRefusedAndTheConfirmationKept) {
  struct Case {
    std::string_view change;
    std::function<void(Machine&)> apply;
  };
  profiles::KeepOutZone zone;  // off: the job passes once checked again
  zone.name = "Clamp";
  zone.enabled = false;
  const Case kCases[] = {
      {"the machine moved", [](Machine& m) { m.feed_bytes(idle_at("0,5,10"), 1); }},
      {"a work offset was read", [](Machine& m) { m.feed_bytes("[G54:1,2,3]\n", 1); }},
      {"the modal state was read", [](Machine& m) { m.feed_bytes("[GC:G0 G55 G17 G21 G90 G94 M5 M9 T0 F0 S0]\n", 1); }},
      {"inches were read", [](Machine& m) { m.feed_bytes("[GC:G0 G54 G17 G20 G90 G94 M5 M9 T0 F0 S0]\n", 1); }},
      {"project zones were set", [&](Machine& m) { m.set_project_zones(std::vector{zone}, true, 6); }},
      {"the options changed",
       [](Machine& m) {
         MachineOptions options = m.options();
         options.stop_on_m1 = false;
         m.set_options(options);
       }},
  };
  for (const auto& c : kCases) {
    FakeController controller;
    Machine& m = controller.machine();
    m.feed_bytes(idle_at("0,0,10"), 0);
    CheckedJob checked = check_job(kJob, m.job_check_basis(), {});
    c.apply(m);
    const auto prompt = m.ask_confirmation(ConfirmAction::StartJob);
    const auto refused = m.start_checked_job(std::move(checked), prompt.token, ConfirmAction::StartJob);
    ASSERT_FALSE(refused) << c.change;
    EXPECT_EQ(refused.error().kind, CommandError::JobCheckOutdated) << c.change;
    EXPECT_FALSE(m.job()) << c.change;
    EXPECT_EQ(m.flush_output(), "") << c.change;
    // Checked again, the job starts with the same confirmation.
    const auto started =
        m.start_checked_job(check_job(kJob, m.job_check_basis(), {}), prompt.token, ConfirmAction::StartJob);
    EXPECT_TRUE(started) << c.change << ": " << started.error().text();
  }
}

// A report that brings the same values, or only what the check does not
// read (the feed, spindle, coolant and tool of a parser-state report),
// leaves the check standing: the job starts. A parser-state report with
// the modes the check had taken for the power-up ones made the start look
// outdated.
TEST(JobCheck, AReportOfWhatTheCheckDoesNotReadLeavesItStanding) {
  const std::string_view kReports[] = {
      "<Idle|MPos:0,0,10|WCO:0,0,0>\n",
      "<Idle|MPos:0,0,10>\n",
      "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\n",
      "[GC:G0 G54 G17 G21 G90 G94 M3 M8 T2 F500 S9000]\n",
  };
  for (const std::string_view report : kReports) {
    FakeController c;
    Machine& m = c.machine();
    m.feed_bytes(idle_at("0,0,10"), 0);
    CheckedJob checked = check_job(kJob, m.job_check_basis(), {});
    m.feed_bytes(report, 1);
    const auto started = start_checked(m, std::move(checked));
    EXPECT_TRUE(started) << report << ": " << started.error().text();
  }
}

// A homing answered before any report shows where the search left the
// machine (as GRBL answers it): the position the check would start from is
// the one from before the search, and the check is to wait for the report
// that settles it. The job had been checked from where the machine stood
// before the homing.
TEST(JobCheck, AfterAnAnsweredHomingTheCheckWaitsForTheNextReport) {
  FakeController c;
  Machine& m = c.machine();
  c.run(opened_and_read(idle_at("-150,-100,-20")));
  c.run({feed(1510, idle_at("-150,-100,-20"))});
  EXPECT_FALSE(m.job_check_basis().unsettled());
  ASSERT_TRUE(m.home(std::nullopt));
  c.run({sent("$H\n"), skip_notices(), feed(1520, "ok\n")});
  ASSERT_TRUE(m.homed());
  EXPECT_TRUE(m.job_check_basis().unsettled());
  c.run({feed(1530, idle_at("-299,-299,-1"))});
  const JobCheckBasis settled = m.job_check_basis();
  EXPECT_FALSE(settled.unsettled());
  ASSERT_TRUE(settled.snapshot.machine_position);
  EXPECT_EQ(*settled.snapshot.machine_position, (Axes{-299, -299, -1}));
}

// The refusals that do not need the job come first, as for start_job; a
// blocked check tells its findings when it is started.
TEST(JobCheck, StartsRefuseInTheOrderOfStartJob) {
  FakeController c;
  Machine& m = c.machine();
  m.feed_bytes(idle_at("0,0,10"), 0);
  const CheckedJob blocked = check_job("X1\nM100\n", m.job_check_basis(), {});
  const CheckedJob empty = check_job("(nothing)\n", m.job_check_basis(), {});
  EXPECT_EQ(start_checked(m, empty).error().kind, CommandError::EmptyJob);
  c.run({no_notices()});
  EXPECT_EQ(start_checked(m, blocked).error().kind, CommandError::PreflightBlocked);
  c.run(
      {notice(kNoticeWarning,
              "pre-send check, line 2: command M100 is not supported by GRBL 1.1: the job would stop with an error")});

  ASSERT_TRUE(start_job(m, "X1\n"));
  EXPECT_EQ(start_checked(m, check_job(kJob, m.job_check_basis(), {})).error().kind, CommandError::JobRunning);
}

}  // namespace
}  // namespace vemro::machine
