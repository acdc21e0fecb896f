#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/grbl_codes.hpp"
#include "gcode/modal_state.hpp"

// How the simulated controller reads a G-code line: its own cleaning, word
// splitting and block checks, with GRBL's error numbers. Errors are the
// numbers the controller answers after "error:".
namespace vemro::virt::cnc {

using machine::GrblError;

// Comments removed ("(...)" nesting, ";" to the end), white space dropped,
// ASCII letters upper-cased; every other character kept.
std::string clean_line(std::string_view line);

struct Word {
  char letter;
  double value;
};

// Splits a cleaned line into letter-number words. Error 1 for a character
// that is not a letter where a word starts, 2 for a missing or malformed
// number.
std::expected<std::vector<Word>, GrblError> split_words(std::string_view line);

// A G or M number split into its code and its decimal digit: G38.2 is (38, 2).
struct Code {
  uint32_t number;
  uint32_t digit;

  bool operator==(const Code&) const = default;
};
Code code_of(double value);

// The value words of a block (F H I J K L N P R S T X Y Z), by letter.
class ValueWords {
 public:
  bool has(char letter) const { return values_[index(letter)].has_value(); }
  std::optional<double> get(char letter) const { return values_[index(letter)]; }
  void set(char letter, double value) { values_[index(letter)] = value; }
  bool has_axis() const { return has('X') || has('Y') || has('Z'); }

 private:
  static size_t index(char letter) { return static_cast<size_t>(letter - 'A') % 26; }
  std::array<std::optional<double>, 26> values_{};
};

// What a block asks for; a mode the block does not set is none.
struct ParsedBlock {
  std::optional<uint8_t> wcs;    // 0..5 for G54..G59
  std::vector<uint8_t> coolant;  // 7, 8, 9 in order of appearance
  std::optional<uint8_t> flow;   // M0, M1, M2, M30
  ValueWords words;
  std::optional<Code> non_modal;  // G4, G10, G28(.1), G30(.1), G92(.1)
  std::optional<gcode::Plane> plane;
  std::optional<gcode::Motion> motion;
  uint8_t probe_mode = 0;  // the x of G38.x
  bool g53 = false;
  bool g43 = false;  // a plain G43
  bool m6 = false;
  std::optional<bool> metric;        // G21, G20
  std::optional<bool> absolute;      // G90, G91
  std::optional<bool> inverse_time;  // G93, G94
  std::optional<bool> dynamic_tlo;   // G43.1, G49
  std::optional<uint8_t> spindle;    // 1 M3, 2 M4, 0 M5
};

// Splits and checks a cleaned line: letters, supported codes, modal groups
// (error 21), repeated value words (25), the T and N ranges.
std::expected<ParsedBlock, GrblError> parse_block(std::string_view line);

// Whether a line must wait until the planner is empty (M codes, dwells,
// offset and tool-length changes, probing), or for a free planner slot (axis
// words, G28, G30). A line whose words do not split needs neither.
bool needs_empty_planner(std::string_view line);
bool needs_planner_slot(std::string_view line);

}  // namespace vemro::virt::cnc
