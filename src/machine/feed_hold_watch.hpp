#pragma once

#include <algorithm>
#include <cstdint>

#include "gcode/status_report.hpp"

namespace vemro::machine {

// A feed hold ('!') on its way: from its byte until the controller's
// reports tell whether it held. A held GRBL reads no line and runs what it
// took meanwhile at the resume, yet the reports still show the state from
// before the hold for a while: a line that may move the machine must not go
// then either.
//
// A report that shows a hold (Hold, Door) takes over. Two reports in a row
// after the byte that show none tell that the controller did not hold: GRBL
// ignores a feed hold in alarm and while it homes, and takes one during a
// jog as its cancel. One is not enough: GRBL answers a status query that
// came with the hold before it acts on the hold. Nor do the answers to the
// queries that went before the hold and were not answered yet count: the
// polls go on their own clock and a job's end asks one more, so two answers
// from before the hold could read as two reports without it, and a line
// taken then would wait in the held controller for the resume.
class FeedHoldWatch {
 public:
  // The feed hold's byte went, after `queries_before` status queries that
  // no report has answered yet.
  void sent(std::uint8_t queries_before) {
    reports_left_ = static_cast<std::uint8_t>(kReports + std::min(queries_before, kQueriesBefore));
  }
  // A cycle start or a reset went: the hold asked is over.
  void released() { reports_left_ = 0; }
  void report(GrblState state) {
    if (state.holds()) {
      reports_left_ = 0;
    } else if (reports_left_ > 0) {
      --reports_left_;
    }
  }
  // A feed hold went that no report has shown yet, nor shown ignored.
  bool on_its_way() const { return reports_left_ > 0; }

 private:
  static constexpr std::uint8_t kReports = 2;
  // GRBL answers several queries waiting together with a single report:
  // beyond a few, the unanswered count says more of a controller that
  // answered none (while it homed) than of reports still to come.
  static constexpr std::uint8_t kQueriesBefore = 4;
  std::uint8_t reports_left_ = 0;
};

}  // namespace vemro::machine
