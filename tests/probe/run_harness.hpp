#pragma once

// The owner's side of a probing run, without a machine link: every request
// the run makes is answered at once, and the lines it sends are recorded.
//
//   FakeLink link;
//   link.pump(session);             // sends what the session asks
//   EXPECT_EQ(link.take(), (Lines{"G21 G91", "G21 G38.2 Z-25 F150"}));

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcode/status_report.hpp"
#include "probe/probe_session.hpp"
#include "probe/run_events.hpp"

namespace vemro::probe::testing {

using Lines = std::vector<std::string>;

struct FakeLink {
  // Lines sent, and "$#" for each parameters request.
  Lines sent;
  std::uint64_t stop_count = 0;
  // The request (a line or "$#") that the link refuses, with this text.
  std::optional<std::string> refuse;
  std::string refusal = "the machine does not respond";

  template <class Run>
  void pump(Run& run) {
    // A run asks for a bounded number of things; a loop means a fault.
    for (int turn = 0; turn < 100; ++turn) {
      const auto request = run.next(stop_count);
      if (!request) return;
      std::string what = request->kind == LinkRequest::Kind::SendLine ? std::string(request->line) : std::string("$#");
      if (refuse && what == *refuse) {
        run.refused(refusal);
      } else {
        sent.push_back(std::move(what));
        run.sent();
      }
    }
    ADD_FAILURE() << "the run never stops asking";
  }

  // The lines sent since the last take.
  Lines take() { return std::exchange(sent, {}); }
};

inline RunEvent contact(double x, double y, double z) { return run_event::ProbeReport{{x, y, z}, true}; }
inline RunEvent miss(double x, double y, double z) { return run_event::ProbeReport{{x, y, z}, false}; }

inline constexpr machine::GrblState kIdle{machine::GrblState::Idle};

// The machine read back idle at `where`, as a run of every step wants it
// before its next step.
inline probing::PositionSnapshot at_rest(const std::optional<Xyz>& where) { return {where, 0, kIdle, true}; }

}  // namespace vemro::probe::testing
