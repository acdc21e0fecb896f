/*
 * Tracks the modes that G-code words leave in force, writes them back as one line and rebuilds
 * them from a "[GC:" report. apply_words makes the changes, handing G and M words to apply_g and
 * apply_m; from_gc_report runs the report's words through it on a fresh state. The feed is stored
 * in millimetres whatever the units in force, so reading and writing it both convert.
 */
#include "gcode/modal_state.hpp"

#include <algorithm>

#include "base/saturating_cast.hpp"
#include "gcode/gcode_text.hpp"

namespace vemro::gcode {
namespace {

constexpr double kMillimetresPerInch = 25.4;

// Runs for M2 and M30. Units, feed, spindle speed and tool are left as they were.
void reset_at_program_end(ModalState& state) {
  state.motion = Motion::G1;
  state.probe_sub_code = 0;
  state.absolute = true;
  state.inverse_time = false;
  state.flood = false;
  state.mist = false;
  state.spindle = 0;
  state.plane = Plane::XY;
  state.work_system = 1;
}

void apply_g(ModalState& state, const Word& word) {
  const uint32_t code = word.code();
  const uint32_t sub = word.sub_code();
  if (code == 38) {
    // A G38 outside .2 to .5 leaves the motion mode alone.
    if (sub >= 2 && sub <= 5) {
      state.motion = Motion::Probe;
      state.probe_sub_code = static_cast<uint8_t>(sub);
    }
    return;
  }
  // A sub-code makes another command: without this, G91.1 (arc centre mode) would switch the axes
  // to relative moves.
  if (sub != 0) return;
  switch (code) {
    case 0: state.motion = Motion::G0; break;
    case 1: state.motion = Motion::G1; break;
    case 2: state.motion = Motion::G2; break;
    case 3: state.motion = Motion::G3; break;
    case 80: state.motion = Motion::Cancel; break;
    case 90: state.absolute = true; break;
    case 91: state.absolute = false; break;
    case 93: state.inverse_time = true; break;
    case 94: state.inverse_time = false; break;
    case 17:
    case 18:
    // The Plane values have to be the G numbers themselves, as preamble prints them back.
    case 19: state.plane = static_cast<Plane>(code); break;
    case 54:
    case 55:
    case 56:
    case 57:
    case 58:
    // G54 is stored as 1 and G59 as 6; preamble adds the 53 again.
    case 59: state.work_system = static_cast<uint8_t>(code - 53); break;
    default: break;
  }
}

void apply_m(ModalState& state, const Word& word) {
  if (word.sub_code() != 0) return;
  switch (word.code()) {
    case 2:
    case 30: reset_at_program_end(state); break;
    case 3: state.spindle = 1; break;
    case 4: state.spindle = 2; break;
    case 5: state.spindle = 0; break;
    case 7: state.mist = true; break;
    case 8: state.flood = true; break;
    case 9:
      state.flood = false;
      state.mist = false;
      break;
    default: break;
  }
}

}  // namespace

// `probe_sub_code` counts only for a probe motion, and a value other than 3, 4 or 5 reads as
// G38.2.
std::string_view motion_code(Motion motion, uint8_t probe_sub_code) {
  switch (motion) {
    case Motion::G0: return "G0";
    case Motion::G1: return "G1";
    case Motion::G2: return "G2";
    case Motion::G3: return "G3";
    case Motion::Cancel: return "G80";
    case Motion::Probe: break;
  }
  switch (probe_sub_code) {
    case 3: return "G38.3";
    case 4: return "G38.4";
    case 5: return "G38.5";
    default: return "G38.2";
  }
}

void ModalState::apply_words(std::span<const Word> words) {
  // Units first: a G20 or G21 governs every F of its line, wherever it stands.
  for (const Word& word : words) {
    if (word.is('G', 20)) metric = false;
    if (word.is('G', 21)) metric = true;
  }
  for (const Word& word : words) {
    switch (word.letter) {
      case 'F':
        // F10 under G20 is stored as 254. Under G93 an F word is an inverse time, not a speed, so
        // the last real feed is kept.
        if (!inverse_time) feed = metric ? word.value : word.value * kMillimetresPerInch;
        break;
      case 'G': apply_g(*this, word); break;
      case 'M': apply_m(*this, word); break;
      case 'S': spindle_speed = word.value; break;
      case 'T': tool = base::saturating_cast<uint32_t>(word.value); break;
      default: break;
    }
  }
}

std::string ModalState::preamble() const {
  std::string line = "G";
  line += std::to_string(static_cast<int>(plane));
  line += metric ? " G21" : " G20";
  line += absolute ? " G90" : " G91";
  line += inverse_time ? " G93" : " G94";
  line += " G";
  // The clamp keeps the word within G54 to G59 whatever number is stored: 0 gives G54, 9 gives
  // G59.
  line += std::to_string(53 + std::clamp<int>(work_system, 1, 6));
  // No F is written under G93, where the stored feed would be read as an inverse time, nor for a
  // feed that is unset or zero.
  if (!inverse_time && feed && *feed > 0) {
    line += " F";
    append_number(line, metric ? *feed : *feed / kMillimetresPerInch);
  }
  return line;
}

std::optional<ModalState> ModalState::from_gc_report(std::string_view line) {
  if (line.size() <= 4 || !line.starts_with("[GC:") || !line.ends_with(']')) return std::nullopt;
  // Drops the four characters of "[GC:" and the "]", five in all; the length test above keeps the
  // subtraction from wrapping. "[GC:]" holds no words and gives the default state.
  const auto words = parse_words(line.substr(4, line.size() - 5));
  if (!words) return std::nullopt;
  ModalState state;
  state.apply_words(*words);
  return state;
}

}  // namespace vemro::gcode
