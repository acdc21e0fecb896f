/*
 * Fills the number slots of a G-code pattern and copies other characters as they are.
 */
#include "probe/gcode_line.hpp"

#include "gcode/gcode_text.hpp"

namespace vemro::probe {

std::string gcode_line(std::string_view pattern, std::initializer_list<double> numbers) {
  std::string line;
  line.reserve(pattern.size() + 8 * numbers.size());
  const double* next = numbers.begin();
  for (std::size_t at = 0; at < pattern.size();) {
    // Once the numbers run out, a further "{}" is copied literally.
    if (pattern.compare(at, 2, "{}") == 0 && next != numbers.end()) {
      gcode::append_number(line, *next++);
      at += 2;
    } else {
      line += pattern[at++];
    }
  }
  return line;
}

}  // namespace vemro::probe
