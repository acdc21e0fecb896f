#pragma once

#include <array>
#include <bitset>
#include <string_view>
#include <vector>

namespace vemro::machine {

// The four queries that read a controller once its link opens or it has
// restarted: its build and options ("$I"), its settings ("$$"), its
// offsets ("$#") and its modal state ("$G"). A job's checks read what they
// bring (travel, homing, spindle maximum, work offsets), so a job may start
// only once each has been answered. A controller that is busy refuses
// those that need it idle or in alarm (error 8; "$G" it answers in any
// state); they are asked again once it is so with no job loaded, or the
// controller would stay unread for the rest of the session.
class StartupQueries {
 public:
  static constexpr std::array<std::string_view, 4> kLines = {"$I", "$$", "$#", "$G"};
  // FluidNC's homing configuration, which places its machine space: read
  // once its "$I" answer has named it, and counted with the four since a
  // job's checks read that space.
  static constexpr std::array<std::string_view, 6> kFluidNcHomingReads = {
      "$/axes/x/homing/mpos_mm", "$/axes/x/homing/positive_direction",
      "$/axes/y/homing/mpos_mm", "$/axes/y/homing/positive_direction",
      "$/axes/z/homing/mpos_mm", "$/axes/z/homing/positive_direction"};

  // All four are to be answered afresh: the link opened, or the
  // controller restarted.
  void due() {
    unanswered_.reset();
    for (std::size_t i = 0; i < kLines.size(); ++i) unanswered_.set(i);
    refused_.reset();
  }
  // FluidNC's homing reads are to be answered too.
  void homing_reads_due() {
    for (std::size_t i = kLines.size(); i < kAll; ++i) unanswered_.set(i);
  }
  // An answer to `line`: "ok", or an error whose `busy` tells a refusal
  // because the controller was not idle. Lines that are not start-up
  // queries, or were answered already, change nothing: the answer is
  // whether `line` was a start-up query still to be answered.
  bool answered(std::string_view line, bool busy);
  // Some start-up query has no useful answer yet.
  bool pending() const { return unanswered_.any(); }
  // The controller has answered `line` (one of the lines above) at least once since
  // the link opened, restarts included: what it told then still holds.
  bool ever_answered(std::string_view line) const;
  // A reset dropped the queries still unanswered: asked again with those
  // refused as busy, unless the controller greets, which makes all four due.
  void dropped() { refused_ |= unanswered_; }
  // The queries refused as busy, to be asked again now; each stays pending
  // until its answer.
  std::vector<std::string_view> take_refused();

 private:
  static constexpr std::size_t kAll = kLines.size() + kFluidNcHomingReads.size();

  std::bitset<kAll> unanswered_;
  std::bitset<kAll> refused_;
  std::bitset<kAll> ever_answered_;
};

}  // namespace vemro::machine
