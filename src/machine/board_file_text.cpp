/*
 * Rewrites a job's text line by line for a board that runs files itself, then records where things
 * ended up in the result. The loop works in board line numbers, because byte offsets are not
 * settled until the motion pass has run over the whole text. Those numbers are turned into offsets
 * at the end, both for each source line and for each pause. The motion pass must therefore keep
 * the number and order of lines.
 */
#include "machine/board_file_text.hpp"

#include <algorithm>

#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"

namespace vemro::machine {

namespace {

// The line's words without those `drop` names, written back plainly; the
// line as it is when it cannot be read.
template <class Drop>
std::string words_without(const std::vector<gcode::Word>& words, Drop drop) {
  // Only parsed words are written back, so a rewritten line loses its comments and original
  // spacing. The result is empty when every word is dropped.
  std::string rest;
  for (const gcode::Word& word : words) {
    if (drop(word)) continue;
    if (!rest.empty()) rest.push_back(' ');
    rest += word.text();
  }
  return rest;
}

bool has(const std::vector<gcode::Word>& words, std::uint32_t code) {
  return std::ranges::any_of(words, [&](const gcode::Word& w) { return w.is('M', code); });
}

void append_line(std::string& out, std::string_view line) {
  out.append(line);
  out.push_back('\n');
}

}  // namespace

BoardFileText board_file_text(std::string_view text, const JobProgram* program, const BoardFileTools& tools) {
  // The stops by the line of the text they stand for.
  std::map<std::uint32_t, std::uint32_t> stop_of_source;
  if (program != nullptr && !tools.pause_code.empty()) {
    // Keyed by source line, counted from 1 like `source` below. emplace keeps the first stop if
    // two share a line.
    for (const auto& [index, stop] : program->stops()) stop_of_source.emplace(program->source_line(index), index);
  }
  const bool rewrite = !tools.pause_code.empty() || !tools.end_code.empty();

  // The text line by line, each source line as one or more board lines.
  std::string board;
  board.reserve(text.size() + text.size() / 16);
  std::vector<std::uint32_t> first_board_line;  // by source line, 0-based
  std::map<std::uint32_t, std::uint32_t> pause_line_of_stop;
  std::uint32_t board_lines = 0;
  std::string stripped;
  std::vector<gcode::Word> words;
  std::uint32_t source = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(0, length);
    text.remove_prefix(length);
    ++source;
    first_board_line.push_back(board_lines);
    // `words` counts only when this holds, so each rewriting branch tests it first; an unreadable
    // line is copied unchanged.
    const bool readable = rewrite && gcode::parse_words(gcode::strip_comments(line, stripped), words);
    const auto stop = stop_of_source.find(source);
    std::vector<std::string> lines;
    if (readable && stop != stop_of_source.end()) {
      // The tool is the operator's business: the board has no tool of that
      // number to select.
      std::string rest = words_without(words, [](const gcode::Word& w) {
        return w.letter == 'T' || w.is('M', 0) || w.is('M', 1) || w.is('M', 6);
      });
      if (!rest.empty()) lines.push_back(std::move(rest));
      lines.push_back(tools.pause_code);
      pause_line_of_stop[stop->second] = board_lines + static_cast<std::uint32_t>(lines.size()) - 1;
    } else if (readable && !tools.end_code.empty() && (has(words, 2) || has(words, 30))) {
      std::string rest = words_without(words, [](const gcode::Word& w) { return w.is('M', 2) || w.is('M', 30); });
      if (!rest.empty()) lines.push_back(std::move(rest));
      lines.push_back(tools.end_code);
    } else if (readable && !tools.pause_code.empty() && has(words, 1)) {
      // A lone M1 leaves an empty string, which is still pushed: it becomes a blank line, and
      // `lines` is not empty, so the original M1 is not copied below.
      lines.push_back(words_without(words, [](const gcode::Word& w) { return w.is('M', 1); }));
    }
    if (lines.empty()) {
      board.append(line);
      ++board_lines;
    } else {
      for (const std::string& piece : lines) append_line(board, piece);
      // Each piece counts as one line, so the pause and end codes must not contain a line break,
      // or all later offsets would shift.
      board_lines += static_cast<std::uint32_t>(lines.size());
    }
  }

  BoardFileText file;
  file.content = tools.make_motion_explicit ? tools.make_motion_explicit(board) : std::move(board);
  // Built from the final content, since added motion words move every later line. Entry n is the
  // start of line n, and a closing line break adds one entry equal to the content's size.
  std::vector<std::uint64_t> starts{0};
  for (std::size_t at = file.content.find('\n'); at != std::string::npos; at = file.content.find('\n', at + 1)) {
    starts.push_back(at + 1);
  }
  const auto start_of = [&](std::uint32_t line) {
    return line < starts.size() ? starts[line] : static_cast<std::uint64_t>(file.content.size());
  };
  file.line_offsets.reserve(first_board_line.size());
  for (const std::uint32_t line : first_board_line) file.line_offsets.push_back(start_of(line));
  // The start of the line after the pause is the position once the pause has been read; for a
  // pause on the last line that is the end of the content.
  for (const auto& [index, line] : pause_line_of_stop) file.pauses.emplace(start_of(line + 1), index);
  return file;
}

}  // namespace vemro::machine
