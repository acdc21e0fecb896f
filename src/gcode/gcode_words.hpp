#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Splitting one G-code line into words. This is the one reader of G-code
// words in the program: the driver, the job checks, the translators and the
// simulated controllers all go through it, so its behaviour at the edges
// (blanks inside numbers, quoted strings, '$' lines) is part of its contract.
namespace vemro::gcode {

// One word: an upper-case ASCII letter and a finite value.
struct Word {
  char32_t letter = 0;
  double value = 0;

  // floor(|value|) saturated to 32 bits: G38.2 gives 38, G-1 gives 1.
  uint32_t code() const;
  // The first decimal of |value|, rounded (halves away from zero) rather than
  // truncated, because the tenths of 38.3 are not exactly 3 in binary.
  uint32_t sub_code() const;
  // True for this letter, code and sub-code ("G54" means G54 with sub-code 0).
  bool is(char32_t wanted_letter, uint32_t wanted_code, uint32_t wanted_sub_code = 0) const;
  // The letter followed by the value as format_number writes it: "X10.5".
  std::string text() const;

  bool operator==(const Word&) const = default;
};

// Reads `line` into `words` (cleared first; its capacity is kept, so a
// caller that reuses one vector parses without allocating). Returns false
// when the line cannot be read as G-code, leaving `words` empty.
//
// The rules: the line is trimmed of Unicode white space; an empty line and a
// GRBL system command (starting with '$') give no words. A quoted string
// becomes the digit 0, preceded by a 'P' unless a letter stands just before
// it ("M118 \"hi\"" reads as M118 P0, "X\"a\"" as X0); an unclosed string
// is unreadable. Each word is an ASCII letter (either case) and a decimal
// number; blanks are allowed inside the number ("X 1 0" is X10), a sign only
// at its start; the character that ends a number starts the next word, so
// "X1e5" is X1 E5 and "X1-2" is unreadable. Comments are not understood:
// strip them first.
bool parse_words(std::string_view line, std::vector<Word>& words);

// The same, returning a fresh list (none when unreadable).
std::optional<std::vector<Word>> parse_words(std::string_view line);

}  // namespace vemro::gcode
