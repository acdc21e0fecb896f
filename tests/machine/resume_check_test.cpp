// A paused job's resume checked away from the owner's thread: the keep-out
// check reads a copy of the machine and the job, and the resume refuses a
// check that they no longer match.
#include "machine/resume_check.hpp"

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "machine/job_harness.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

constexpr std::string_view kJob = "G0 X1\nM0\nG0 X2\n";
constexpr std::string_view kParked = "<Idle|MPos:1,0,-10|WCO:0,0,-20>\n";

// Off the job's way: X20 to X23 in machine coordinates.
profiles::KeepOutZone clamp() {
  profiles::KeepOutZone zone;
  zone.name = "Clamp";
  zone.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{20, -50, 3, 100}};
  return zone;
}

MachineOptions with_zones(std::vector<profiles::KeepOutZone> zones) {
  MachineOptions options;
  options.zones = std::move(zones);
  return options;
}

// A homed machine, the job parked at its program stop.
::testing::AssertionResult parked(Machine& m) {
  home(m, "<Idle|MPos:0,0,-10|WCO:0,0,-20>\n");
  return start_and_park(m, kJob, kParked);
}

TEST(ResumeCheck, AResumeCheckedOnAnotherThreadGoesOnWhileTheMachineHolds) {
  FakeController c(with_zones({clamp()}));
  Machine& m = c.machine();
  ASSERT_TRUE(parked(m));
  m.flush_output();
  auto checking = std::async(std::launch::async,
                             [basis = m.resume_check_basis()]() mutable { return check_resume(std::move(basis)); });
  // The owner goes on reading the controller meanwhile.
  m.feed_bytes(std::string(kParked), 5);
  const CheckedResume checked = checking.get();
  ASSERT_TRUE(checked.basis.dry_run);
  EXPECT_TRUE(checked.findings.empty());
  const auto prompt = m.ask_confirmation(ConfirmAction::ResumeJob);
  const auto resumed = m.resume_checked_job(checked, prompt.token, ConfirmAction::ResumeJob);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_NE(m.flush_output().find("G0 X2\n"), std::string::npos);
}

// Anything the check read that changes makes it stale: the resume is
// refused, nothing is sent, the job stays paused and the confirmation
// usable. Zones turned on during a check made without any are a change.
TEST(ResumeCheck, AStaleCheckIsRefusedAndTheConfirmationKept) {
  struct Case {
    std::string_view change;
    bool zones_before;
    std::function<void(Machine&)> apply;
  };
  const Case kCases[] = {
      {"the machine moved", true, [](Machine& m) { m.feed_bytes("<Idle|MPos:1,4,-10|WCO:0,0,-20>\n", 9); }},
      {"a work offset was read", true, [](Machine& m) { m.feed_bytes("[G54:1,2,3]\n", 9); }},
      {"the zones changed", true,
       [](Machine& m) {
         profiles::KeepOutZone wider = clamp();
         wider.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{15, -50, 8, 100}};
         m.set_options(with_zones({wider}));
       }},
      {"the zones were turned on", false, [](Machine& m) { m.set_options(with_zones({clamp()})); }},
      {"another job paused at the same line", true,
       [](Machine& m) {
         m.abort_job();
         ASSERT_TRUE(start_and_park(m, kJob, kParked));
       }},
  };
  for (const auto& k : kCases) {
    FakeController c(with_zones(k.zones_before ? std::vector{clamp()} : std::vector<profiles::KeepOutZone>{}));
    Machine& m = c.machine();
    ASSERT_TRUE(parked(m)) << k.change;
    const CheckedResume checked = check_resume(m.resume_check_basis());
    EXPECT_EQ(checked.basis.dry_run.has_value(), k.zones_before) << k.change;
    k.apply(m);
    m.flush_output();
    const auto prompt = m.ask_confirmation(ConfirmAction::ResumeJob);
    const auto refused = m.resume_checked_job(checked, prompt.token, ConfirmAction::ResumeJob);
    ASSERT_FALSE(refused) << k.change;
    EXPECT_EQ(refused.error().kind, CommandError::JobCheckOutdated) << k.change;
    EXPECT_TRUE(in_phase<phase::Paused>(m)) << k.change;
    EXPECT_EQ(m.flush_output(), "") << k.change;
    // Checked again, the job goes on with the same confirmation.
    const auto resumed =
        m.resume_checked_job(check_resume(m.resume_check_basis()), prompt.token, ConfirmAction::ResumeJob);
    EXPECT_TRUE(resumed) << k.change << ": " << resumed.error().text();
  }
}

// With no zone on, a resume is checked only once the work offset moved
// since the job parked: its rest then runs where the start's check never
// looked. Not moved, nothing is checked. Where the travel is unknown (a
// Marlin board reports none), the resume goes, and says that the travel
// was not checked; a zero still on its way holds it back as it holds a
// start.
TEST(ResumeCheck, TheWorkOffsetMovedSinceTheParkCallsForACheck) {
  struct Case {
    std::string_view change;
    std::function<void(Machine&)> apply;
    bool checked;
    std::string_view answer;
  };
  const Case kCases[] = {
      {"nothing moved", [](Machine& m) { m.feed_bytes(std::string(kParked), 9); }, false, "accepted"},
      {"the work zero moved", [](Machine& m) { m.feed_bytes("<Idle|MPos:1,0,-10|WCO:3,0,-20>\n", 9); }, true,
       "accepted"},
      {"a zero on its way", [](Machine& m) { ASSERT_TRUE(m.send_command("G10 L20 P1 X0")); }, true,
       "work coordinates unknown: wait for the machine to respond"},
  };
  for (const auto& k : kCases) {
    FakeController c;
    Machine& m = c.machine();
    ASSERT_TRUE(parked(m)) << k.change;
    k.apply(m);
    const std::uint64_t notices = m.notices().emitted();
    const ResumeCheckBasis basis = m.resume_check_basis();
    ASSERT_EQ(basis.dry_run.has_value(), k.checked) << k.change;
    EXPECT_TRUE(!basis.dry_run || basis.dry_run->travel) << k.change;
    const auto prompt = m.ask_confirmation(ConfirmAction::ResumeJob);
    const auto resumed = m.resume_checked_job(check_resume(basis), prompt.token, ConfirmAction::ResumeJob);
    EXPECT_EQ(resumed ? std::string("accepted") : resumed.error().text(), k.answer) << k.change;
    std::vector<std::string> warnings;
    for (const auto& notice : m.notices().since(notices)) {
      if (notice.level == kNoticeWarning) warnings.push_back(notice.text);
    }
    const bool told = k.checked && resumed;
    EXPECT_EQ(warnings, told ? std::vector<std::string>{"pre-send check: machine travel unknown ($130 to $132 not "
                                                        "read): limits not checked"}
                             : std::vector<std::string>{})
        << k.change;
  }
}

}  // namespace
}  // namespace vemro::machine
