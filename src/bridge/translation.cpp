/*
 * Converts between GRBL text and typed values: reports, jogs, numbered settings, feed overrides,
 * explicit motion and card file names. The functions keep no state between calls; a modal state or
 * settings map belongs to the caller and is updated in place. The readers answer none or false for
 * a line they do not recognise. make_motion_explicit() follows a whole job with a modal state of
 * its own, since a line's missing motion word depends on the lines before it.
 */
#include "bridge/translation.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "base/utf8.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "i18n/trim.hpp"

namespace vemro::bridge {

namespace {

using gcode::format_number;
using gcode::Word;

// Comments go first, so that letters inside them are not read as words. None when the remaining
// text does not parse.
std::optional<std::vector<Word>> words_of(std::string_view line) {
  std::string buffer;
  return gcode::parse_words(gcode::strip_comments(line, buffer));
}

// Empty for any other motion, which tells make_motion_explicit() to copy the line as it is.
std::string_view motion_word(gcode::Motion motion) {
  switch (motion) {
    case gcode::Motion::G0: return "G0";
    case gcode::Motion::G1: return "G1";
    case gcode::Motion::G2: return "G2";
    case gcode::Motion::G3: return "G3";
    default: return {};
  }
}

}  // namespace

std::string format_position(const std::array<double, 3>& values) {
  return fmt::format("{},{},{}", format_number(values[0]), format_number(values[1]), format_number(values[2]));
}

// 0 gives no spindle letter, 1 gives S and anything above gives C: direction 2 with flood reads
// "CF". The text is empty when all is off, so a caller can leave the field out.
std::string accessory_letters(std::uint8_t spindle_direction, bool flood, bool mist) {
  std::string letters;
  if (spindle_direction == 1) letters.push_back('S');
  if (spindle_direction > 1) letters.push_back('C');
  if (flood) letters.push_back('F');
  if (mist) letters.push_back('M');
  return letters;
}

std::string format_status_report(const StatusFields& fields) {
  std::string report =
      fmt::format("<{}|MPos:{}|FS:{},{}|WCO:{}|Ov:{},{},{}", fields.state, format_position(fields.machine_position),
                  format_number(fields.feed), format_number(fields.spindle_speed), format_position(fields.work_offset),
                  fields.feed_override, fields.rapid_override, fields.spindle_override);
  const std::string accessories = accessory_letters(fields.spindle_direction, fields.flood, fields.mist);
  if (!accessories.empty()) report += "|A:" + accessories;
  // Extra fields go in as they are, each behind a bar added here, so they must not bring their
  // own.
  for (const auto& field : fields.extra_fields) {
    report.push_back('|');
    report += field;
  }
  report.push_back('>');
  return report;
}

std::string format_modal_report(const gcode::ModalState& modal) {
  // Work systems count from 1: 1 is G54, 3 is G56, 6 is G59. 0 falls back to G54, and a number
  // above 6 is held at G59.
  const unsigned system = modal.work_system == 0 ? 54 : modal.work_system > 6 ? 59 : 53u + modal.work_system;
  std::string_view spindle = "M5";
  if (modal.spindle == 1) spindle = "M3";
  if (modal.spindle == 2) spindle = "M4";
  std::string_view coolant = "M9";
  if (modal.flood && modal.mist) {
    coolant = "M7 M8";
  } else if (modal.flood) {
    coolant = "M8";
  } else if (modal.mist) {
    coolant = "M7";
  }
  return fmt::format("[GC:{} G{} G{} {} {} G94 {} {} T{} F{} S{}]",
                     gcode::motion_code(modal.motion, modal.probe_sub_code), system, static_cast<int>(modal.plane),
                     modal.metric ? "G21" : "G20", modal.absolute ? "G90" : "G91", spindle, coolant,
                     modal.tool.value_or(0), format_number(modal.feed.value_or(0)), format_number(modal.spindle_speed));
}

// One unknown word or sub-code refuses the whole line, so a jog never runs on a request understood
// only in part. "$J=G91 G21 X10 F500" gives a relative metric move of 10 on X at feed 500. When a
// word is repeated, the last one holds.
std::optional<JogRequest> parse_jog(std::string_view line) {
  line = i18n::trim(line);
  if (line.size() <= 2 || !line.starts_with("$J=")) return std::nullopt;
  const auto words = gcode::parse_words(line.substr(3));
  if (!words || words->empty()) return std::nullopt;
  JogRequest jog;
  for (const Word& word : *words) {
    switch (word.letter) {
      case 'G':
        if (word.sub_code() != 0) return std::nullopt;
        switch (word.code()) {
          case 20: jog.inches = true; break;
          case 21: jog.inches = false; break;
          case 53: jog.machine_coordinates = true; break;
          case 90: jog.relative = false; break;
          case 91: jog.relative = true; break;
          default: return std::nullopt;
        }
        break;
      case 'X': jog.x = word.value; break;
      case 'Y': jog.y = word.value; break;
      case 'Z': jog.z = word.value; break;
      case 'F': jog.feed = word.value; break;
      default: return std::nullopt;
    }
  }
  // Written as a negation so that a NaN feed is refused along with zero and negative ones. At
  // least one axis is needed too.
  if (!(jog.feed > 0) || (!jog.x && !jog.y && !jog.z)) return std::nullopt;
  return jog;
}

// Only axis words and the feed are written: the unit, distance mode and machine coordinates of the
// jog are left to the caller.
std::string format_jog_words(const JogRequest& jog) {
  std::string text;
  const std::pair<char, const std::optional<double>*> axes[] = {{'X', &jog.x}, {'Y', &jog.y}, {'Z', &jog.z}};
  for (const auto& [letter, value] : axes) {
    // This tests whether the axis was given, not its value: an axis at 0 is still written, which
    // matters for an absolute move.
    if (!*value) continue;
    text.push_back(letter);
    gcode::append_number(text, **value);
    text.push_back(' ');
  }
  text.push_back('F');
  gcode::append_number(text, jog.feed);
  return text;
}

// "$110=1500" gives 110 and 1500. "$$" has no '=' and "$J=..." has no number before it, so both
// give none.
std::optional<std::pair<std::uint32_t, double>> parse_setting_write(std::string_view line) {
  if (!line.starts_with('$')) return std::nullopt;
  const std::string_view rest = line.substr(1);
  const std::size_t equals = rest.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const auto number = base::read_unsigned<std::uint32_t>(i18n::trim(rest.substr(0, equals)));
  const auto value = base::read_float(i18n::trim(rest.substr(equals + 1)));
  if (!number || !value) return std::nullopt;
  return std::pair{*number, *value};
}

// The tens of the number choose the command and its last digit the axis. For $111=600, 11 gives
// M203 and 1 gives Y; the rate goes from 600 per minute to 10 per second. Zero, negative, infinite
// and NaN values are refused.
std::optional<std::string> settings_to_firmware(std::uint32_t number, double value) {
  if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
  std::string_view code;
  double factor = 1;
  switch (number / 10) {
    case 10: code = "M92"; break;
    case 11: code = "M203", factor = 1.0 / 60.0; break;
    case 12: code = "M201"; break;
    default: return std::nullopt;
  }
  const unsigned axis = number % 10;
  // Numbers such as 103 or 119 stop here, before the digit is used as an index into "XYZ".
  if (axis > 2) return std::nullopt;
  return fmt::format("{} {}{}", code, "XYZ"[axis], format_number(value * factor));
}

// The way back from settings_to_firmware(): "echo: M203 X50 ; note" loses its prefix and comment,
// then stores 50 * 60 = 3000 under 110. Entries already in the map are overwritten or left, never
// removed.
bool settings_from_firmware(std::string_view line, SettingsMap& settings) {
  if (const std::size_t echo = line.find("echo:"); echo != std::string_view::npos) line = line.substr(echo + 5);
  line = i18n::trim(line);
  line = i18n::trim(line.substr(0, line.find(';')));
  const auto words = gcode::parse_words(line);
  if (!words || words->empty()) return false;
  const Word& first = words->front();
  std::uint32_t base = 0;
  double factor = 1;
  if (first.is('M', 92)) {
    base = 100;
  } else if (first.is('M', 203)) {
    base = 110, factor = 60;
  } else if (first.is('M', 201)) {
    base = 120;
  } else {
    return false;
  }
  bool stored = false;
  for (std::size_t i = 1; i < words->size(); ++i) {
    const Word& word = (*words)[i];
    // Other axes, such as an extruder's E, have no number here and are passed over. A line with
    // none of X, Y and Z answers false.
    if (word.letter < 'X' || word.letter > 'Z') continue;
    settings[base + static_cast<std::uint32_t>(word.letter - 'X')] = format_number(word.value * factor);
    stored = true;
  }
  return stored;
}

// Steps up stop at 200 and steps down at 10. An unknown byte changes nothing.
std::uint32_t step_feed_override(std::uint32_t current, unsigned char byte) {
  switch (byte) {
    case 0x90: return 100;
    case 0x91: return std::min(current + 10, 200u);
    // The value is raised to the floor plus the step before subtracting, so the unsigned number
    // cannot wrap: 15 becomes 20, then 10.
    case 0x92: return std::max(current, 20u) - 10;
    case 0x93: return std::min(current + 1, 200u);
    case 0x94: return std::max(current, 11u) - 1;
    default: return current;
  }
}

// A line that cannot be read leaves the modal state as it was.
void apply_line_to_modal(gcode::ModalState& modal, std::string_view line) {
  if (const auto words = words_of(line)) modal.apply_words(*words);
}

namespace {

// One G, M or T word anywhere makes the answer no, even after an axis word. Arc offsets and radius
// count as axis words: "I5 J0" and "X10 F200" answer yes, "F200" alone no.
bool needs_motion_word(const std::vector<Word>& words) {
  bool axis = false;
  for (const Word& word : words) {
    switch (word.letter) {
      case 'G':
      case 'M':
      case 'T': return false;
      case 'A':
      case 'B':
      case 'C':
      case 'I':
      case 'J':
      case 'K':
      case 'R':
      case 'X':
      case 'Y':
      case 'Z': axis = true; break;
      default: break;
    }
  }
  return axis;
}

}  // namespace

bool needs_motion_word(std::string_view line) {
  const auto words = words_of(line);
  return words && needs_motion_word(*words);
}

// "G1 X10" followed by "X20" comes out as "G1 X10" and "G1 X20". Each line keeps its own ending,
// and a last line without one stays without.
std::string make_motion_explicit(std::string_view job) {
  std::string out;
  out.reserve(job.size() + job.size() / 8);
  gcode::ModalState modal;
  // Each line is read once, into buffers kept from line to line: a job may
  // have millions of lines.
  std::string stripped;
  std::vector<Word> words;
  while (!job.empty()) {
    const std::size_t end = job.find('\n');
    const std::size_t length = end == std::string_view::npos ? job.size() : end + 1;
    const std::string_view line = job.substr(0, length);
    job.remove_prefix(length);
    const bool readable = gcode::parse_words(gcode::strip_comments(line, stripped), words);
    const std::string_view word = motion_word(modal.motion);
    if (!word.empty() && readable && needs_motion_word(words)) {
      // The word goes after the indentation, so "  X5" under G1 becomes "  G1 X5".
      const std::string_view rest = i18n::trim_start(line);
      out.append(line.substr(0, line.size() - rest.size()));
      out.append(word);
      out.push_back(' ');
      out.append(rest);
    } else {
      out.append(line);
    }
    // Applied only after the line is written: the word added must be the motion left by earlier
    // lines. An unreadable line is copied and changes no mode.
    if (readable) modal.apply_words(words);
  }
  return out;
}

// Gives plain ASCII with one output character for each input character: "pièce/1.nc" becomes
// "pi_ce_1.nc".
std::string sanitize_name(std::string_view text) {
  std::string valid;
  // Valid UTF-8 first: the loop counts characters by their lead bytes, which stray continuation
  // bytes would upset.
  base::append_utf8_lossy(text, valid);
  std::string name;
  name.reserve(valid.size());
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                      byte == '.' || byte == '_' || byte == '-' || byte == ' ';
    if (kept) {
      name.push_back(c);
    } else if (byte < 0x80 || byte >= 0xC0) {
      name.push_back('_');  // one for each character; continuation bytes add nothing
    }
  }
  return name;
}

// "C:\jobs\part" gives "part.gcode", while "part.nc" keeps its extension. The folders are cut
// before sanitizing, which would turn the separators into '_' and merge them into the name.
std::string sd_file_name(std::string_view job_name) {
  if (const std::size_t slash = job_name.find_last_of("/\\"); slash != std::string_view::npos) {
    job_name = job_name.substr(slash + 1);
  }
  std::string name = sanitize_name(i18n::trim(job_name));
  const std::size_t first = name.find_first_not_of("._ ");
  // A name left with only dots, spaces and underscores, or empty, gets a fixed one. This comes
  // before the extension test so that the fixed name receives ".gcode" as well.
  if (first == std::string::npos) name = "vemro";
  if (name.find('.') == std::string::npos) name += ".gcode";
  return name;
}

}  // namespace vemro::bridge
