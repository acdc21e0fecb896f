/*
 * Lets a probing line with absolute targets run on a board that probes by distance. The bridge
 * asks whether a line probes and, if so, queues M114 ahead of it; the position read from that
 * answer is then subtracted from the line's targets just before it is sent. Nothing is kept
 * between calls, so the caller hands over both the position and the modes in force before the
 * line.
 */
#include "bridge/smoothie_probe.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "i18n/text.hpp"

namespace vemro::bridge {

namespace {

constexpr double kMillimetresPerInch = 25.4;

std::optional<std::size_t> axis_of(char32_t letter) {
  switch (letter) {
    case 'X': return 0;
    case 'Y': return 1;
    case 'Z': return 2;
    default: return std::nullopt;
  }
}

// Four decimals, trailing zeros and a bare point cut, "-0" written "0".
void append_inches(std::string& out, double value) {
  std::string number = fmt::format("{:.4f}", value);
  while (number.ends_with('0')) number.pop_back();
  if (number.ends_with('.')) number.pop_back();
  if (number == "-0") number = "0";
  out += number;
}

}  // namespace

// A line that cannot be parsed counts as no probe and goes on as ordinary G-code.
bool is_probe_line(std::string_view line) {
  const auto words = gcode::parse_words(gcode::strip_comments(line));
  return words && std::ranges::any_of(*words, [](const gcode::Word& word) {
           return word.letter == 'G' && word.code() == 38 && word.sub_code() >= 2 && word.sub_code() <= 5;
         });
}

// The axes must come in the order X, Y, Z after "C:", since each search starts past the key before
// it; one missing or unreadable number voids the whole position.
std::optional<std::array<double, 3>> read_board_position(std::string_view line) {
  const std::size_t at = line.find("C:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + 2);
  std::array<double, 3> position{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const char key[] = {"XYZ"[axis], ':', '\0'};
    const std::size_t found = rest.find(key);
    if (found == std::string_view::npos) return std::nullopt;
    std::string_view number = rest.substr(found + 2);
    number = number.substr(0, std::min(number.find(' '), number.size()));
    const auto value = base::read_float(number);
    if (!value) return std::nullopt;
    position[axis] = *value;
    rest = rest.substr(found + 2);
  }
  return position;
}

std::expected<std::string, std::string> probe_by_distance(std::string_view line, const std::array<double, 3>& from,
                                                          const ProbeModes& before) {
  const auto words = gcode::parse_words(gcode::strip_comments(line));
  if (!words) return std::string(line);
  bool metric = before.metric;
  bool absolute = before.absolute;
  for (const gcode::Word& word : *words) {
    // Refused even under G91; the caller ends the line with this text and sends nothing.
    if (word.is('G', 53)) {
      return std::unexpected(i18n::text_string(
          "palpage non envoyé : Smoothieware palpe à une distance de la position de l'outil et n'a pas de cible en "
          "coordonnées machine (G53) ; écrivez la cible en coordonnées de travail",
          "probe not sent: Smoothieware probes a distance from where the tool stands and has no target in machine "
          "coordinates (G53); write the target in work coordinates"));
    }
    if (word.is('G', 20)) metric = false;
    if (word.is('G', 21)) metric = true;
    if (word.is('G', 90)) absolute = true;
    if (word.is('G', 91)) absolute = false;
  }
  // M114 answered in the unit in force before the line, which the line itself may change. From X
  // 50.8 in mm, "G20 G38.2 X3" gives 3 - 50.8 * 1 / 25.4 = 1, written "X1".
  const double from_unit = before.metric ? 1 : kMillimetresPerInch;
  const double line_unit = metric ? 1 : kMillimetresPerInch;
  std::string text;
  for (const gcode::Word& word : *words) {
    if (!text.empty()) text += ' ';
    const auto axis = axis_of(word.letter);
    // Under G91 the axis words already are distances; other words, such as the feed, are never
    // shifted.
    if (!axis || !absolute) {
      text += word.text();
      continue;
    }
    text += static_cast<char>(word.letter);
    const double distance = word.value - from[*axis] * from_unit / line_unit;
    if (metric) {
      gcode::append_number(text, distance);
    } else {
      // A thousandth of an inch is 0.0254 mm: inches get a fourth decimal.
      append_inches(text, distance);
    }
  }
  return text;
}

}  // namespace vemro::bridge
