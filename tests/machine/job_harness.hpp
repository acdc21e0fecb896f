#pragma once

// Helpers for driving jobs through a Machine in tests, on top of the
// scripted fake controller.

#include <expected>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine::testing {

// A status report of an idle machine at machine position `mpos`, with the
// work offset at machine zero.
inline std::string idle_at(std::string_view mpos) { return "<Idle|MPos:" + std::string(mpos) + "|WCO:0,0,0>\n"; }

// The link opens at 0, the controller reports as `report` says, and at
// 1500 ms it answers the start-up queries: a job may start from then on.
inline std::vector<Step> opened_and_read(std::string report, Where where = Where::current()) {
  return {open_at(0, where),
          sent("?", where),
          feed(0, std::move(report), where),
          tick(1500, where),
          sent("?$I\n$$\n$#\n$G\n", where),
          feed(1500, "ok\nok\nok\nok\n", where),
          raised(event::SettingsRead{}, where)};
}

// A job of eight moves, more than the controller's receive buffer holds:
// some of it still waits in the driver when a pause comes.
inline std::string job_beyond_the_receive_buffer() {
  std::string text;
  for (int x = 1; x <= 8; ++x) text += "G1 X" + std::to_string(x) + "." + std::string(30, '0') + " F500\n";
  return text;
}

// Starts a job with a confirmation asked for just before.
inline std::expected<JobStartReport, CommandError> start_job(Machine& machine, std::string_view text,
                                                             const preflight::JobCheckRequest& request = {}) {
  const auto prompt = machine.ask_confirmation(ConfirmAction::StartJob);
  return machine.start_job(text, prompt.token, ConfirmAction::StartJob, request);
}

// A script step that starts a job and fails the test when it is refused.
inline Step start(std::string text, Where where = Where::current()) {
  return act(
      [text = std::move(text), where](Machine& m) {
        const auto started = start_job(m, text);
        if (!started) {
          ADD_FAILURE_AT(where.file_name(), where.line()) << "job refused: " << started.error().text();
        }
      },
      where);
}

// A script step that starts a job and expects it refused with `refusal`.
inline Step start_refused(CommandError refusal, Where where = Where::current()) {
  return act(
      [refusal = std::move(refusal), where](Machine& m) {
        const auto started = start_job(m, "G0 X1\n");
        if (started) {
          ADD_FAILURE_AT(where.file_name(), where.line()) << "job started";
        } else {
          EXPECT_EQ(started.error(), refusal) << "at line " << where.line();
        }
      },
      where);
}

// Resumes with a confirmation asked for just before.
inline std::expected<void, CommandError> resume_job(Machine& machine) {
  const auto prompt = machine.ask_confirmation(ConfirmAction::ResumeJob);
  return machine.resume_job(prompt.token, ConfirmAction::ResumeJob);
}

// Homes the machine ("$H", then the "$#" that follows it) and leaves it
// idle as `report` says.
inline void home(Machine& machine, std::string_view report) {
  core_of(machine).queue_line("$H", LineKind::Command);
  core_of(machine).pump();
  machine.feed_bytes("ok\n", 0);
  machine.flush_output();
  machine.feed_bytes("ok\n" + std::string(report), 1);
}

template <class Phase>
bool in_phase(const Machine& machine) {
  return machine.job() && machine.job()->in<Phase>();
}

// Answers every line in flight and reports `report`, until the job is
// parked at a stop (at most `turns` times).
inline void run_to_park(Machine& machine, std::string_view report, int turns = 8) {
  for (int turn = 0; turn < turns && !in_phase<phase::Paused>(machine); ++turn) {
    std::string answers;
    for (std::size_t i = 0; i < machine.in_flight().size(); ++i) answers += "ok\n";
    machine.flush_output();
    machine.feed_bytes(answers + std::string(report), 2);
  }
}

// Starts `text` and runs it to its first stop, parked; the controller
// stands as `report` says while the job parks.
inline ::testing::AssertionResult start_and_park(Machine& machine, std::string_view text, std::string_view report) {
  if (const auto started = start_job(machine, text); !started) {
    return ::testing::AssertionFailure() << "job refused: " << started.error().text();
  }
  run_to_park(machine, report);
  if (!in_phase<phase::Paused>(machine)) return ::testing::AssertionFailure() << "the job did not park";
  return ::testing::AssertionSuccess();
}

}  // namespace vemro::machine::testing
