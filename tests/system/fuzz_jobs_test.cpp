// Random G-code jobs: the job load and its dry run against a machine with
// zones, offsets and limits, and the start and streaming of what passes on
// a driver whose controller answers every line at once. A job is loaded
// or refused with a reason; findings name lines of the job; a started job
// ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "link/memory_transport.hpp"
#include "machine/job_check.hpp"
#include "machine/machine.hpp"
#include "support/language_scope.hpp"
#include "system/fuzz_support.hpp"

namespace vemro {
namespace {

std::vector<std::string> job_samples() {
  return {
      "%\n(plate, 3 mm end mill)\nG21 G90 G17\nG54\nT1 M6\nM3 S12000\nG4 P2\nG0 Z5\nG0 X10 Y10\n"
      "G1 Z-1 F300\nG1 X40 F800\nG2 X50 Y20 I0 J10\nG3 X40 Y30 R10\nG1 X10 Y30\nG1 Y10\nG0 Z5\nM5\nM30\n%\n",
      "G20\nM3 S8000\nG91\nG0 X0.5 Y-0.25\nG1 Z-0.05 F10\nG90\nG10 L20 P1 X0 Y0\nG92 Z1\nM8\nM1\nG28\nG38.2 Z-10 F100\n"
      "G43.1 Z0.2\nG53 G0 Z-1\nM7\nM9\nG18\nG2 X1 Z1 I0.5 K0.5\nG17\nN10 G1 X2 Y2 F200 ; comment\nM2\n",
      "M3 S1000\nG21G90G0X1Y1\nG1X2.5Y3.5F1000S8000M3\nG2X3Y4I0.25J0.25P3\nM0\nG1 X1e3\nG1 X-0\nM6 T99\n$H\n",
      "M3 S9000\nG0 X110 Y110\nG1 Z-30 F100\nG0 X-5 Y-5\nG1 X300 Y300 Z10 F50000\nS30000 M4\nM5\n",
  };
}

std::vector<std::string> job_tokens() {
  return {"\n",  "\r\n", " ",   "(",     ")",     ";",   "%",   "G0",    "G1",  "G2",  "G3",       "G4",  "G10",
          "G20", "G21",  "G28", "G38.2", "G43.1", "G53", "G54", "G59.3", "G90", "G91", "G92",      "M0",  "M1",
          "M2",  "M3",   "M5",  "M6",    "M30",   "X",   "Y",   "Z",     "I",   "J",   "K",        "R",   "F",
          "S",   "T",    "P",   "L",     "N",     "$",   "#",   "[",     "]",   "=",   "\xC3\xA9", "\x00"};
}

machine::JobCheckBasis basis() {
  machine::JobCheckBasis basis;
  machine::MachineSnapshot& s = basis.snapshot;
  s.travel = machine::Axes{300, 200, 60};
  s.machine_position = machine::Axes{-290, -190, -1};
  s.work_offsets[0] = machine::Axes{-280, -180, -40};
  s.reported_work_offset = s.work_offsets[0];
  s.max_spindle_speed = 24000;
  profiles::KeepOutZone clamp;
  clamp.name = "clamp";
  clamp.top = -20;
  s.machine_zones.push_back(clamp);
  profiles::KeepOutZone hole;
  hole.name = "hole";
  s.project_zones.push_back(hole);
  s.project_zones_enabled = true;
  s.project_tool_diameter = 3;
  s.homed = true;
  s.homing_enabled = true;
  s.work_zero_set = {true, true, true};
  basis.size_limit = 1 << 20;
  return basis;
}

constexpr std::string_view kIdle = "<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>\r\n";

// A driver greeted by a controller that answers every line at once.
struct InstantDriver {
  InstantDriver() : machine(machine::MachineOptions{}) {
    machine.on_link_open(now);
    turn("\r\nGrbl 1.1h ['$' for help]\r\n$130=300\r\n$131=200\r\n$132=60\r\n");
    turn(kIdle);
    for (int i = 0; i < 10; ++i) turn({});
  }
  // Bytes in, tick, and the controller's answers to what went out.
  void turn(std::string_view bytes) {
    now += 5;
    machine.feed_bytes(bytes, now);
    machine.tick(now);
    reply.clear();
    controller(machine.flush_output(), reply);
    machine.feed_bytes(reply, now);
    machine.take_events();
  }
  machine::Machine machine;
  link::MemoryPeer::Responder controller = link::instant_grbl();
  std::string reply;
  std::uint64_t now = 0;
};

std::string check_job_text(const std::string& input, const machine::JobCheckBasis& basis) {
  // Before a 0x1E byte: G-code already run, as a resumed job gives it.
  preflight::JobCheckRequest request;
  std::string_view text = input;
  if (const std::size_t mark = input.find('\x1e'); mark != std::string::npos) {
    request.executed = input.substr(0, mark);
    text.remove_prefix(mark + 1);
  }
  request.tools = {{1, 3}, {2, 6}};
  const machine::CheckedJob checked = machine::check_job(text, basis, request);
  if (!checked.program) {
    if (checked.program.error().text().empty()) return "a refusal without a reason";
    return {};
  }
  // Findings name lines of the submitted text, which a line feed, a
  // carriage return and line feed, or a lone carriage return ends.
  std::size_t lines = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++lines;
  }
  for (const auto& finding : checked.report.findings) {
    if (finding.message.empty()) return "a finding without a text";
    if (finding.line && (*finding.line == 0 || *finding.line > lines)) {
      return fmt::format("a finding on line {} of a job of {} lines: {}", *finding.line, lines, finding.message);
    }
  }
  return {};
}

TEST(FuzzJobs, JobLoadAndDryRunTakeDamagedGcode) {
  vemro::testing::LanguageScope english("en");
  const machine::JobCheckBasis checked_against = basis();
  std::vector<std::string> samples = job_samples();
  samples.push_back(samples[0] + "\x1e" + samples[1]);
  const fuzz::Budget budget = fuzz::Budget::of_door(3220, 1.5);
  fuzz::Mutator mutator(samples, job_tokens(), budget.seed);
  const fuzz::Rounds rounds = fuzz::run(
      "G-code jobs", budget, mutator, [&](const std::string& input) { return check_job_text(input, checked_against); });
  EXPECT_EQ(rounds.failure, "");
  EXPECT_GT(rounds.count, static_cast<int>(samples.size()));
  std::cout << "[ fuzz ] G-code jobs: " << rounds.count << " inputs\n";
}

TEST(FuzzJobs, StartedJobsRunToTheirEnd) {
  vemro::testing::LanguageScope english("en");
  const fuzz::Budget budget = fuzz::Budget::of_door(3221, 1.0);
  fuzz::Mutator mutator(job_samples(), job_tokens(), budget.seed);
  int started = 0;
  const fuzz::Rounds rounds = fuzz::run("started jobs", budget, mutator, [&](const std::string& input) -> std::string {
    InstantDriver driver;
    const auto prompt = driver.machine.ask_confirmation(machine::ConfirmAction::StartJob);
    const auto start = driver.machine.start_job(input, prompt.token, machine::ConfirmAction::StartJob, {});
    if (!start) return start.error().text().empty() ? "a refusal without a reason" : "";
    ++started;
    // Every line is answered at once: the job either ends or parks at a
    // stop (M0, M1, M6), where it is resumed.
    for (int turns = 0; driver.machine.job() && turns < 20'000; ++turns) {
      driver.turn(kIdle);
      if (driver.machine.job() && driver.machine.job()->in<machine::phase::Paused>()) {
        const auto resume = driver.machine.ask_confirmation(machine::ConfirmAction::ResumeJob);
        (void)driver.machine.resume_job(resume.token, machine::ConfirmAction::ResumeJob);
      }
    }
    if (driver.machine.job()) return fmt::format("the job did not end (phase {})", driver.machine.job()->phase.index());
    return {};
  });
  EXPECT_EQ(rounds.failure, "");
  EXPECT_GT(started, 0);
  std::cout << "[ fuzz ] started jobs: " << rounds.count << " inputs, " << started << " started\n";
}

}  // namespace
}  // namespace vemro
