/*
 * Reads the modes a line selects and builds the line that gives the user's back. LineModes::of()
 * parses text and leaves the choice to of_words(), which also serves callers that hold parsed
 * words.
 */
#include "machine/sent_lines.hpp"

#include <vector>

#include "gcode/gcode_text.hpp"

namespace vemro::machine {

LineModes LineModes::of(std::string_view line) {
  // Kept per thread, so repeated calls reuse the storage without locking.
  thread_local std::vector<gcode::Word> words;
  thread_local std::string text;
  // A '$' line, a jog's included, has no words.
  if (!gcode::parse_words(gcode::strip_comments(line, text), words)) return {};
  return of_words(words);
}

LineModes LineModes::of_words(std::span<const gcode::Word> words) {
  LineModes modes;
  // Later words overwrite earlier ones: "G20 G21" leaves inches false, while an unnamed mode stays
  // empty.
  for (const gcode::Word& word : words) {
    if (word.is('G', 20)) modes.inches = true;
    if (word.is('G', 21)) modes.inches = false;
    if (word.is('G', 90)) modes.incremental = false;
    if (word.is('G', 91)) modes.incremental = true;
    if (word.is('G', 93)) modes.inverse_time = true;
    if (word.is('G', 94)) modes.inverse_time = false;
    for (std::uint8_t system = 1; system <= 6; ++system) {
      if (word.is('G', 53u + system)) modes.work_system = system;
    }
  }
  return modes;
}

std::optional<std::string> UserModes::put_back_line() const {
  std::string line;
  const auto add = [&line](std::string_view word) {
    if (!line.empty()) line += ' ';
    line += word;
  };
  if (inches) add("G20");
  // Unlike the two flags, an engaged false still writes a word, G90.
  if (incremental) add(*incremental ? "G91" : "G90");
  if (inverse_time) add("G93");
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace vemro::machine
