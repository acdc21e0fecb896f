#pragma once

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
// came with the hold before it acts on the hold.
class FeedHoldWatch {
 public:
  // The feed hold's byte went.
  void sent() { reports_left_ = kReports; }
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
  std::uint8_t reports_left_ = 0;
};

}  // namespace vemro::machine
