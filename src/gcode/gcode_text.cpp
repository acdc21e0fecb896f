/*
 * Works on G-code lines as text: cuts comments out, picks out the first one, tells console words
 * from G-code words and prints numbers with three decimals at most. The work of stripping and
 * printing is done into a string the caller supplies; the overloads that return a string wrap
 * those two. A view from strip_comments shows the caller's buffer, so it holds only until that
 * buffer changes.
 */
#include "gcode/gcode_text.hpp"

#include <charconv>
#include <cmath>

#include "base/ascii_case.hpp"
#include "gcode/blank.hpp"

namespace vemro::gcode {

std::string_view strip_comments(std::string_view line, std::string& buffer) {
  // `line` must not point into `buffer`, which is emptied before `line` is read.
  buffer.clear();
  // A ';' inside parentheses cuts too: "G1 (a;b) X2" becomes "G1 (a", then "G1".
  line = line.substr(0, line.find(';'));
  if (line.find('(') == std::string_view::npos && line.find(')') == std::string_view::npos) {
    const std::string_view kept = trim_blanks(line);
    buffer.assign(kept);
    return buffer;
  }
  // Copies the runs outside parentheses in one piece each.
  unsigned depth = 0;
  size_t run = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c != '(' && c != ')') continue;
    if (depth == 0) buffer.append(line.substr(run, i - run));
    run = i + 1;
    if (c == '(') {
      ++depth;
    } else if (depth > 0) {
      --depth;
    }
  }
  if (depth == 0) buffer.append(line.substr(run));
  const std::string_view kept = trim_blanks(buffer);
  const size_t lead = static_cast<size_t>(kept.data() - buffer.data());
  // The end is cut before the front, since `lead` counts from the untrimmed start.
  buffer.resize(lead + kept.size());
  buffer.erase(0, lead);
  return buffer;
}

std::string strip_comments(std::string_view line) {
  std::string buffer;
  strip_comments(line, buffer);
  return buffer;
}

std::optional<std::string_view> first_comment(std::string_view line) {
  const size_t paren = line.find('(');
  const size_t semicolon = line.find(';');
  std::string_view comment;
  // With no ';' `semicolon` is npos, the largest value, so the '(' still wins.
  if (paren != std::string_view::npos && paren < semicolon) {
    comment = line.substr(paren + 1);
    comment = comment.substr(0, comment.find(')'));
  } else if (semicolon != std::string_view::npos) {
    comment = line.substr(semicolon + 1);
  }
  comment = trim_blanks(comment);
  if (comment.empty()) return std::nullopt;
  return comment;
}

bool opens_with_console_word(std::string_view line) {
  line = trim_blanks(line);
  return line.size() >= 2 && base::is_ascii_letter(line[0]) && base::is_ascii_letter(line[1]);
}

void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // 309 digits before the point at most, a sign, a point and three decimals.
  char text[320];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
  if (ec != std::errc()) return;
  while (end > text && end[-1] == '0') --end;
  // The point stops the loop above, so "100.000" becomes "100." and keeps its own zeros.
  if (end > text && end[-1] == '.') --end;
  std::string_view digits(text, static_cast<size_t>(end - text));
  if (digits.empty() || digits == "-0") digits = "0";
  out += digits;
}

std::string format_number(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

}  // namespace vemro::gcode
