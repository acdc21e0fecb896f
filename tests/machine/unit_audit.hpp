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

}  // namespace vemro::machine::testing
