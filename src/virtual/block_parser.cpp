/*
 * Turns one line of G-code into a ParsedBlock or a single GrblError. clean_line drops comments and
 * spaces and raises letters to upper case, which split_words relies on, since it refuses any other
 * start of a word. parse_block then goes through the words in order, lets each modal group be
 * claimed once, and checks the values after the last word. The two needs_ functions classify a
 * line from the same words without validating it.
 */
#include "virtual/block_parser.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/read_number.hpp"
#include "base/saturating_cast.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "virtual/setting_table.hpp"

namespace vemro::virt::cnc {

namespace {

// The character at `i` and its length; a byte that starts no valid UTF-8
// character counts as one character of its own value.
size_t decode(std::string_view text, size_t i, char32_t& code) {
  // `i` must lie inside the text, as this byte is read unchecked.
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  const base::Utf8Sequence sequence = base::utf8_sequence_at(text, i);
  if (!sequence.valid) {
    code = static_cast<unsigned char>(text[i]);
    return 1;
  }
  code = sequence.code;
  return sequence.length;
}

bool is_number_start(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+'; }
// A sign is accepted only at the start of a number, so in "X1-2" the number ends at 1 and
// split_words then refuses '-' as a command letter.
bool is_number_rest(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The letters whose values parse_block stores, once each per block. G and M are handled apart
// because several of them may share a block.
bool is_value_letter(char letter) {
  switch (letter) {
    case 'F':
    case 'H':
    case 'I':
    case 'J':
    case 'K':
    case 'L':
    case 'N':
    case 'P':
    case 'R':
    case 'S':
    case 'T':
    case 'X':
    case 'Y':
    case 'Z': return true;
    default: return false;
  }
}

// The modal groups a block may use once each.
enum Group : uint32_t {
  // One bit each, so that Parser::used can hold the set of groups already taken.
  kMotion = 1u << 0,
  kNonModal = 1u << 1,
  kUnits = 1u << 2,
  kDistance = 1u << 3,
  kArc = 1u << 4,
  kFeedMode = 1u << 5,
  kTlo = 1u << 6,
  kCutter = 1u << 7,
  kPath = 1u << 8,
  kWcs = 1u << 9,
  kPlane = 1u << 10,
  kFlow = 1u << 11,
  kOverride = 1u << 12,
  kToolChange = 1u << 13,
  kSpindle = 1u << 14,
};

// Collects one block, and is made anew for each line. The handlers write a field before they claim
// its group, so on a conflict the field is already overwritten. This works because parse_block
// drops the whole block on any error.
struct Parser {
  ParsedBlock block;
  uint32_t used = 0;
  bool coolant_on = false;   // M7 or M8 seen
  bool coolant_off = false;  // M9 seen

  // None when the group was free, else its conflict.
  std::optional<GrblError> claim(Group group) {
    if (used & group) return GrblError::ModalGroupConflict;
    used |= group;
    return std::nullopt;
  }

  std::optional<GrblError> g_word(Code code) {
    auto [n, d] = code;
    // The casts here and for the plane rely on the enumerators having the G numbers as values: 0
    // to 3 for Motion, 17 to 19 for Plane.
    if (n <= 3 && d == 0) return set_motion(static_cast<gcode::Motion>(n), 0);
    if (n == 38 && d >= 2 && d <= 5) return set_motion(gcode::Motion::Probe, static_cast<uint8_t>(d));
    if (n == 80 && d == 0) return set_motion(gcode::Motion::Cancel, 0);
    if ((n == 4 || n == 10) && d == 0) return set_non_modal(code);
    // G53 shares its group with G4, G10, G28, G30 and G92, so it conflicts with them. It has a
    // flag of its own and leaves non_modal alone.
    if (n == 53 && d == 0) {
      block.g53 = true;
      return claim(kNonModal);
    }
    if ((n == 28 || n == 30 || n == 92) && d <= 1) return set_non_modal(code);
    if (n >= 17 && n <= 19 && d == 0) {
      block.plane = static_cast<gcode::Plane>(n);
      return claim(kPlane);
    }
    if ((n == 20 || n == 21) && d == 0) {
      block.metric = n == 21;
      return claim(kUnits);
    }
    // Accepted with nothing stored, like G61 and G91.1 below. The claim still makes a second word
    // of the group a conflict.
    if (n == 40 && d == 0) return claim(kCutter);
    if (n == 43 && d == 0) {
      block.g43 = true;
      return claim(kTlo);
    }
    if (n == 43 && d == 1) {
      block.dynamic_tlo = true;
      return claim(kTlo);
    }
    if (n == 49 && d == 0) {
      block.dynamic_tlo = false;
      return claim(kTlo);
    }
    if (n >= 54 && n <= 59) {
      // G59.1 and its like get an error of their own, while a decimal on G54 to G58 is plainly
      // unsupported. The stored index starts at 0: G54 gives 0 and G59 gives 5.
      if (d != 0) return n == 59 ? GrblError::UnsupportedWorkSystem : GrblError::UnsupportedCommand;
      block.wcs = static_cast<uint8_t>(n - 54);
      return claim(kWcs);
    }
    if (n == 61 && d == 0) return claim(kPath);
    if ((n == 90 || n == 91) && d == 0) {
      block.absolute = n == 90;
      return claim(kDistance);
    }
    if (n == 91 && d == 1) return claim(kArc);
    if ((n == 93 || n == 94) && d == 0) {
      block.inverse_time = n == 93;
      return claim(kFeedMode);
    }
    return GrblError::UnsupportedCommand;
  }

  // probe_mode is written with every motion: the decimal digit for a probe, so 3 for G38.3, and 0
  // for the others.
  std::optional<GrblError> set_motion(gcode::Motion motion, uint8_t probe_mode) {
    block.motion = motion;
    block.probe_mode = probe_mode;
    return claim(kMotion);
  }

  std::optional<GrblError> set_non_modal(Code code) {
    block.non_modal = code;
    return claim(kNonModal);
  }

  std::optional<GrblError> m_word(Code code) {
    auto [n, d] = code;
    if (d != 0) return GrblError::UnsupportedCommand;
    switch (n) {
      case 0:
      case 1:
      case 2:
      case 30: block.flow = static_cast<uint8_t>(n); return claim(kFlow);
      case 3:
      case 4:
      case 5: block.spindle = static_cast<uint8_t>(n == 3 ? 1 : n == 4 ? 2 : 0); return claim(kSpindle);
      case 6: block.m6 = true; return claim(kToolChange);
      case 7:
      case 8:
        // Coolant uses two flags instead of a group so that M7 and M8 can stand in one block, kept
        // in the order written. M9 conflicts with either of them and with a second M9.
        if (coolant_off) return GrblError::ModalGroupConflict;
        coolant_on = true;
        block.coolant.push_back(static_cast<uint8_t>(n));
        return std::nullopt;
      case 9:
        if (coolant_on || coolant_off) return GrblError::ModalGroupConflict;
        coolant_off = true;
        block.coolant.push_back(9);
        return std::nullopt;
      case 56: return claim(kOverride);
      default: return GrblError::UnsupportedCommand;
    }
  }
};

}  // namespace

// Parentheses nest, so "G1(a(b)c)X2" gives "G1X2". A stray ')' is dropped, an unclosed '('
// swallows the rest of the line, and a ';' inside parentheses does not end it. Spaces go even
// within a number: "X1 0" becomes "X10".
std::string clean_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  int depth = 0;
  for (size_t i = 0; i < line.size();) {
    char32_t c;
    size_t length = decode(line, i, c);
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      depth = depth > 0 ? depth - 1 : 0;
    } else if (depth > 0) {
      // inside a comment
    } else if (c == ';') {
      break;
    } else if (base::is_unicode_space(c)) {
      // dropped
    } else if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      // Copies the bytes as they were, so a character of several bytes stays whole.
      out.append(line.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::expected<std::vector<Word>, GrblError> split_words(std::string_view line) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < line.size()) {
    char letter = line[i];
    if (letter < 'A' || letter > 'Z') return std::unexpected(GrblError::ExpectedCommandLetter);
    size_t start = ++i;
    // The scan is loose on purpose of speed of reading alone: "1.2.3" is taken as one piece, and
    // read_decimal decides whether it is a number.
    if (i < line.size() && is_number_start(line[i])) {
      ++i;
      while (i < line.size() && is_number_rest(line[i])) ++i;
    }
    std::optional<double> value = base::read_decimal(line.substr(start, i - start));
    if (!value) return std::unexpected(GrblError::BadNumber);
    words.push_back({letter, *value});
  }
  return words;
}

// Splits a value into its whole part and one decimal digit: 38.2 gives {38, 2}. Rounding is needed
// because 38.2 has no exact binary form. The sign is dropped, so G-1 reads as G1. A fraction that
// rounds up to 10 is not carried: 1.96 gives {1, 10}, which no command matches.
Code code_of(double value) {
  double magnitude = std::abs(value);
  // The largest number stands for infinity and NaN. No command has it, so the word ends as
  // unsupported.
  if (!std::isfinite(magnitude)) return {4294967295u, 0};
  double whole = std::trunc(magnitude);
  uint32_t number = base::saturating_cast<uint32_t>(whole);
  double digit = std::round((magnitude - whole) * 10.0);
  return {number, static_cast<uint32_t>(std::clamp(digit, 0.0, 10.0))};
}

std::expected<ParsedBlock, GrblError> parse_block(std::string_view line) {
  auto words = split_words(line);
  if (!words) return std::unexpected(words.error());
  Parser parser;
  for (const Word& word : *words) {
    std::optional<GrblError> error;
    // A to E: split_words lets only upper-case letters through.
    if (word.letter < 'F') {
      error = GrblError::UnsupportedCommand;
    } else if (is_value_letter(word.letter)) {
      if (parser.block.words.has(word.letter)) return std::unexpected(GrblError::RepeatedWord);
      parser.block.words.set(word.letter, word.value);
    } else if (word.letter == 'G') {
      error = parser.g_word(code_of(word.value));
    } else if (word.letter == 'M') {
      error = parser.m_word(code_of(word.value));
    } else {
      error = GrblError::UnsupportedCommand;  // O, Q, U, V, W
    }
    if (error) return std::unexpected(*error);
  }

  const ValueWords& values = parser.block.words;
  if (auto t = values.get('T')) {
    // Written as a negation so that NaN, which equals nothing, is refused too. An infinity passes
    // this test and fails the range check below.
    if (!(*t == std::trunc(*t))) return std::unexpected(GrblError::NotAnInteger);
    if (*t < 0 || *t > 255) return std::unexpected(GrblError::ValueTooLarge);
  }
  if (auto n = values.get('N'); n && !(*n >= 0 && *n <= 9999999)) return std::unexpected(GrblError::InvalidLineNumber);
  // The checks above already refuse non-finite T and N values with their own errors, so this loop
  // concerns the other letters.
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (auto v = values.get(letter); v && !std::isfinite(*v)) return std::unexpected(GrblError::BadNumber);
  }
  return std::move(parser.block);
}

// True as soon as one word matches. A line that cannot be split answers false, and parse_block
// gives that line its error.
bool needs_empty_planner(std::string_view line) {
  auto words = split_words(line);
  if (!words) return false;
  for (const Word& word : *words) {
    Code code = code_of(word.value);
    auto [n, d] = code;
    if (word.letter == 'M' && d == 0 && (n <= 9 || n == 30)) return true;
    if (word.letter != 'G') continue;
    if ((n == 4 || n == 10 || n == 49) && d == 0) return true;
    if (n == 43 && d <= 1) return true;
    // Only the .1 forms count here; plain G28 and G30 are matched by needs_planner_slot instead.
    if ((n == 28 || n == 30) && d == 1) return true;
    // These count with any decimal, so G92.1 matches as well as G92.
    if (n == 38 || n == 92) return true;
  }
  return false;
}

// An axis letter counts whatever G word stands beside it, so "G92X0" answers true both here and in
// needs_empty_planner. G28 and G30 count even with no axis letter.
bool needs_planner_slot(std::string_view line) {
  auto words = split_words(line);
  if (!words) return false;
  for (const Word& word : *words) {
    if (word.letter == 'X' || word.letter == 'Y' || word.letter == 'Z') return true;
    if (word.letter == 'G') {
      Code code = code_of(word.value);
      if ((code.number == 28 || code.number == 30) && code.digit == 0) return true;
    }
  }
  return false;
}

}  // namespace vemro::virt::cnc
