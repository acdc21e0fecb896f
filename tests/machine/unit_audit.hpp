#pragma once

// The units in which a controller reads the lines sent to it. A controller
// left in inches (G20) reads every length of a line that does not select
// millimetres (G21) itself, or after an earlier line did, 25.4 times too
// large.
//
//   UnitAudit audit(true);                // the controller is in inches
//   for (const auto& line : sent) audit.line(line);
//   EXPECT_TRUE(audit.read_in_inches().empty());
//   EXPECT_TRUE(audit.inches());          // and is put back in inches

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/gcode_words.hpp"

namespace vemro::machine::testing {

// What a line says about lengths and units.
struct LineLengths {
  bool length = false;         // an X, Y or Z word
  std::optional<bool> inches;  // the units the line selects for itself: its last G20 or G21
  bool modal = true;           // those units stay for the lines after it
};

// A jog ("$J=") is read by its body, whose units hold for the jog alone;
// other "$" lines carry no length. A line that does not read counts as one
// with a length in no stated unit.
inline LineLengths line_lengths(std::string_view line) {
  LineLengths lengths;
  if (line.starts_with("$J=")) {
    line.remove_prefix(3);
    lengths.modal = false;
  } else if (line.starts_with('$')) {
    return lengths;
  }
  const auto words = gcode::parse_words(line);
  if (!words) return {true, std::nullopt, false};
  for (const auto& word : *words) {
    lengths.length = lengths.length || (word.letter >= 'X' && word.letter <= 'Z');
    if (word.is('G', 20)) lengths.inches = true;
    if (word.is('G', 21)) lengths.inches = false;
  }
  return lengths;
}

// Whether a line carries a length without selecting millimetres on it.
inline bool length_without_millimetres(std::string_view line) {
  const LineLengths lengths = line_lengths(line);
  return lengths.length && lengths.inches != false;
}

// Follows the lines in the order they reach the controller.
class UnitAudit {
 public:
  explicit UnitAudit(bool inches) : inches_(inches) {}

  void line(std::string_view line) {
    const LineLengths lengths = line_lengths(line);
    if (lengths.length && lengths.inches.value_or(inches_)) read_in_inches_.emplace_back(line);
    if (lengths.inches && lengths.modal) inches_ = *lengths.inches;
  }

  // The lines with a length that the controller read in inches.
  const std::vector<std::string>& read_in_inches() const { return read_in_inches_; }
  // The units the lines left the controller in.
  bool inches() const { return inches_; }

 private:
  bool inches_;
  std::vector<std::string> read_in_inches_;
};

// The feed mode in which a controller reads the lines sent to it. A
// controller left in inverse time (G93) reads the F of a feed move (G1, G2,
// G3, a probing move G38.x) as the time the move takes, unless the line
// selects feed per minute (G94) itself or an earlier line did: a probe's
// slow feed then runs many times too fast. A jog ("$J=") is always read per
// minute; other "$" lines carry no feed.
//
//   FeedModeAudit audit(true);            // the controller is in G93
//   for (const auto& line : sent) audit.line(line);
//   EXPECT_TRUE(audit.read_in_inverse_time().empty());
//   EXPECT_TRUE(audit.inverse_time());    // and is put back in G93
class FeedModeAudit {
 public:
  explicit FeedModeAudit(bool inverse_time) : inverse_time_(inverse_time) {}

  void line(std::string_view line) {
    if (line.starts_with('$')) return;
    const auto words = gcode::parse_words(line);
    if (!words) {
      read_in_inverse_time_.emplace_back(line);  // read as the controller pleases
      return;
    }
    std::optional<bool> inverse_time;
    bool feeds = false;
    for (const auto& word : *words) {
      if (word.is('G', 93)) inverse_time = true;
      if (word.is('G', 94)) inverse_time = false;
      feeds = feeds || word.letter == 'F' || word.is('G', 1) || word.is('G', 2) || word.is('G', 3) ||
              (word.letter == 'G' && word.code() == 38);
    }
    if (feeds && inverse_time.value_or(inverse_time_)) read_in_inverse_time_.emplace_back(line);
    if (inverse_time) inverse_time_ = *inverse_time;
  }

  // The lines with a feed that the controller read as an inverse time.
  const std::vector<std::string>& read_in_inverse_time() const { return read_in_inverse_time_; }
  // The feed mode the lines left the controller in.
  bool inverse_time() const { return inverse_time_; }

 private:
  bool inverse_time_;
  std::vector<std::string> read_in_inverse_time_;
};

// The distance mode in which a controller reads the lines sent to it. A
// move whose line states neither G90 nor G91 (nor G53, which is always in
// machine coordinates) goes in whatever mode an earlier line left: made up
// on the idea of one mode, it goes elsewhere in the other.
//
//   DistanceAudit audit(true);            // the controller is in G91
//   for (const auto& line : sent) audit.line(line);
//   EXPECT_TRUE(audit.unstated().empty());
//   EXPECT_TRUE(audit.incremental());     // and is put back in G91
class DistanceAudit {
 public:
  explicit DistanceAudit(bool incremental) : incremental_(incremental) {}

  void line(std::string_view line) {
    if (line.starts_with('$')) return;
    const auto words = gcode::parse_words(line);
    if (!words) {
      unstated_.emplace_back(line);
      return;
    }
    std::optional<bool> incremental;
    bool moves = false;
    bool elsewhere = false;  // G53, or a line whose lengths are no move (G10, G43.1, G92)
    for (const auto& word : *words) {
      if (word.is('G', 90)) incremental = false;
      if (word.is('G', 91)) incremental = true;
      moves = moves || (word.letter >= 'X' && word.letter <= 'Z');
      elsewhere = elsewhere || word.is('G', 53) || word.is('G', 10) || word.is('G', 43, 1) || word.is('G', 92);
    }
    if (moves && !elsewhere && !incremental) unstated_.emplace_back(line);
    if (incremental) incremental_ = *incremental;
  }

  // The moves whose lines state no distance mode.
  const std::vector<std::string>& unstated() const { return unstated_; }
  // The distance mode the lines left the controller in.
  bool incremental() const { return incremental_; }

 private:
  bool incremental_;
  std::vector<std::string> unstated_;
};

}  // namespace vemro::machine::testing
