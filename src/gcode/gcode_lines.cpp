/*
 * Tests a G-code line by splitting it into words and running small predicates such as is_stop or
 * names_motion over them. Most tests first strip the comments into one per-thread buffer, then
 * parse into another; line_probes looks at the raw text, and explicit_motion and the tool table
 * search parse the line as given. Both buffers are shared, so a function that is still reading its
 * words must not call another that parses. Results leave as bools or strings of their own, so
 * nothing returned points into the buffers.
 */
#include "gcode/gcode_lines.hpp"

#include <algorithm>
#include <string_view>

#include "gcode/gcode_text.hpp"

namespace vemro::gcode {
namespace {

// Per-thread buffers so that testing every line of a job does not allocate.
std::vector<Word>& scratch_words() {
  thread_local std::vector<Word> words;
  return words;
}

std::string& scratch_text() {
  thread_local std::string text;
  return text;
}

bool is_stop(const Word& w) { return w.is('M', 0) || w.is('M', 1) || w.is('M', 6); }

bool is_axis(const Word& w) { return w.letter == 'X' || w.letter == 'Y' || w.letter == 'Z'; }

// A word that moves the machine by itself, whatever axes the line names.
bool names_motion(const Word& w) {
  // M3 has the same code as G3, so the letter must be settled before the number is looked at.
  if (w.letter != 'G') return false;
  switch (w.code()) {
    case 5:   // splines
    case 38:  // any probing move
      return true;
    case 0:
    case 1:
    case 2:
    case 3:
    case 28:  // not G28.1, which only stores the position
    case 30:
    case 33:
    case 73:
    case 76: return w.sub_code() == 0;
    // Starts at 81 because G80 cancels a canned cycle rather than running one.
    default: return w.code() >= 81 && w.code() <= 89 && w.sub_code() == 0;
  }
}

// Includes the rotary axes, so "A90" alone counts as motion in line_moves, while explicit_motion,
// which goes by is_axis, leaves such a line alone.
bool is_any_axis(const Word& w) { return std::u32string_view(U"XYZABC").find(w.letter) != std::u32string_view::npos; }

// A word whose axis words set an offset instead of a target.
bool takes_offset_axes(const Word& w) { return w.is('G', 10) || w.is('G', 43, 1) || w.is('G', 92); }

// Whether a word of the line, comments removed, is one `wanted` looks for;
// a '$' line, or one that cannot be read, has none.
template <class Wanted>
bool any_word(std::string_view line, Wanted wanted) {
  const std::string_view code = strip_comments(line, scratch_text());
  if (code.starts_with('$')) return false;
  std::vector<Word>& words = scratch_words();
  // The words are looked at only after a successful parse.
  return parse_words(code, words) && std::ranges::any_of(words, wanted);
}

template <class Keep>
std::vector<std::string> texts_of(std::span<const Word> words, Keep keep) {
  std::vector<std::string> texts;
  for (const Word& w : words) {
    if (keep(w)) texts.push_back(w.text());
  }
  return texts;
}

template <class Line>
bool uses_tool_table(std::span<const Line> lines, char32_t letter) {
  std::vector<Word>& words = scratch_words();
  for (const auto& line : lines) {
    // An unreadable line is passed over and does not end the search.
    if (!parse_words(line, words)) continue;
    if (std::ranges::any_of(words, [&](const Word& w) { return w.is(letter, 43); })) return true;
  }
  return false;
}

}  // namespace

bool line_starts_spindle(std::string_view line) {
  return any_word(line, [](const Word& w) { return w.is('M', 3) || w.is('M', 4); });
}

bool line_probes(std::string_view line) {
  // Looks for the '3' and then checks its neighbours: in "G1X3G38.2Z-5" the first '3' follows an X
  // and is rejected, the second stands between 'G' and '8' and matches. The bounds checks cover a
  // '3' at either end of the line.
  for (std::size_t at = line.find('3'); at != std::string_view::npos; at = line.find('3', at + 1)) {
    if (at > 0 && (line[at - 1] == 'G' || line[at - 1] == 'g') && at + 1 < line.size() && line[at + 1] == '8') {
      return true;
    }
  }
  return false;
}

bool line_moves(std::string_view line) {
  std::vector<Word>& words = scratch_words();
  if (!parse_words(strip_comments(line, scratch_text()), words)) return true;
  if (std::ranges::any_of(words, names_motion)) return true;
  // "G92 X0" is no move, because G92 takes the X; "G0 G92 X0" has already returned true above,
  // since a named motion outweighs an offset word.
  return std::ranges::any_of(words, is_any_axis) && std::ranges::none_of(words, takes_offset_axes);
}

bool line_changes_offsets(std::string_view line) {
  std::vector<Word>& words = scratch_words();
  if (!parse_words(strip_comments(line, scratch_text()), words)) return false;
  return std::ranges::any_of(words, [](const Word& w) {
    if (w.letter != 'G') return false;
    const uint32_t code = w.code();
    return w.is('G', 10) || w.is('G', 43, 1) || w.is('G', 49) || (code >= 54 && code <= 59 && w.sub_code() == 0) ||
           w.is('G', 92) || w.is('G', 92, 1);
  });
}

bool line_moves_work_zero(std::string_view line) {
  std::vector<Word>& words = scratch_words();
  if (!parse_words(strip_comments(line, scratch_text()), words)) return false;
  // Searches the whole line, so G10 and its L word need not be adjacent; G10 with another L, such
  // as L1, does not match.
  const auto has = [&](char32_t letter, uint32_t code, uint32_t sub = 0) {
    return std::ranges::any_of(words, [&](const Word& w) { return w.is(letter, code, sub); });
  };
  return (has('G', 10) && (has('L', 2) || has('L', 20))) || has('G', 92) || has('G', 92, 1) || has('G', 43, 1) ||
         has('G', 49);
}

std::string explicit_motion(std::string_view line, Motion motion, uint8_t probe_sub_code) {
  std::vector<Word>& words = scratch_words();
  if (motion == Motion::Cancel || !parse_words(line, words)) return std::string(line);
  if (!std::ranges::any_of(words, is_axis)) return std::string(line);
  const bool keeps_as_is = std::ranges::any_of(words, [](const Word& w) {
    if (w.letter != 'G') return false;
    // Must precede the sub code test, which would otherwise turn away G38.2 and its kin.
    if (w.code() == 38) return true;  // any probing move
    if (w.sub_code() != 0) return false;
    switch (w.code()) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 80:  // names its own motion
      case 10:
      case 28:
      case 30:
      case 53:
      case 92:  // axis words mean something else
        return true;
      default: return false;
    }
  });
  if (keeps_as_is) return std::string(line);
  // The line follows untouched, so with G1 "G90 X5" becomes "G1 G90 X5"; word order within a line
  // does not alter its meaning.
  std::string out(motion_code(motion, probe_sub_code));
  out += ' ';
  out += line;
  return out;
}

std::vector<std::string> words_without_stops(std::span<const Word> words) {
  return texts_of(words, [](const Word& w) { return !is_stop(w); });
}

// T words also pass words_without_stops, so "T1 M6 X5" yields T1 and M6 here, T1 and X5 there.
std::vector<std::string> stop_and_tool_words(std::span<const Word> words) {
  return texts_of(words, [](const Word& w) { return is_stop(w) || w.letter == 'T'; });
}

std::vector<std::string> axis_words_text(std::span<const Word> words) { return texts_of(words, is_axis); }

bool any_line_uses_tool_table(std::span<const std::string> lines, char32_t letter) {
  return uses_tool_table(lines, letter);
}

bool any_line_uses_tool_table(std::span<const std::string_view> lines, char32_t letter) {
  return uses_tool_table(lines, letter);
}

// `text` must hold no line feed itself, or the marks fall out of step with the program's lines.
void append_line(std::string& program, std::vector<uint32_t>& marks, std::string_view text, uint32_t mark) {
  program += text;
  program += '\n';
  marks.push_back(mark);
}

}  // namespace vemro::gcode
