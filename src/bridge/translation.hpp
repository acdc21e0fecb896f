#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gcode/modal_state.hpp"

// What the translators share: the GRBL status report and "$G" answer they
// make up, jog and setting lines read and written, the modal state of the
// lines they pass on, and a job made fit for a board's card. Nothing here
// keeps state; an input that cannot be read gives none, false or an
// unchanged state. Lines come without their line end.
namespace vemro::bridge {

// What a status report shows.
struct StatusFields {
  std::string state;                      // "Idle", "Run", "Hold:0", "Alarm"...
  std::vector<std::string> extra_fields;  // each without its leading '|'
  std::array<double, 3> machine_position{};
  std::array<double, 3> work_offset{};
  double feed = 0;
  double spindle_speed = 0;
  std::uint32_t feed_override = 100;
  std::uint32_t rapid_override = 100;
  std::uint32_t spindle_override = 100;
  bool flood = false;
  bool mist = false;
  std::uint8_t spindle_direction = 0;  // 0 off, 1 M3, 2 M4
};

// The spindle and coolant as a board's lines leave them. Marlin and
// Smoothieware finish the moves planned before M3, M4, M5, M7, M8 or M9,
// then carry it out and acknowledge it: a translator shows those of the
// latest line acknowledged, which the board runs, not those of the last
// line sent, which may wait behind many moves.
struct Accessories {
  std::uint8_t spindle = 0;  // 0 off, 1 clockwise, 2 counter-clockwise
  double spindle_speed = 0;
  bool flood = false;
  bool mist = false;

  static Accessories of(const gcode::ModalState& modal) {
    return {modal.spindle, modal.spindle_speed, modal.flood, modal.mist};
  }
};

// The letters of a report's "A:" field: "S" or "C", then "F", then "M".
std::string accessory_letters(std::uint8_t spindle_direction, bool flood, bool mist);

// "x,y,z", each number as G-code writes it.
std::string format_position(const std::array<double, 3>& values);
// "<Idle|MPos:10,0,-1.5|FS:0,0|WCO:0,0,0|Ov:100,100,100|A:F>"
std::string format_status_report(const StatusFields& fields);
// "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"
std::string format_modal_report(const gcode::ModalState& modal);

// A "$J=" line read.
struct JogRequest {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> z;
  double feed = 0;                   // > 0
  bool relative = false;             // G91
  bool machine_coordinates = false;  // G53
  bool inches = false;               // G20

  bool operator==(const JogRequest&) const = default;
};

// None unless the line is "$J=" with G20, G21, G53, G90 or G91 words, at
// least one of X, Y, Z and a feed above 0 (the last F counts).
std::optional<JogRequest> parse_jog(std::string_view line);
// "X10 Z-2.5 F1000": the axes present, then the feed; no G words.
std::string format_jog_words(const JogRequest& jog);

// "$110 = 3000.5" gives (110, 3000.5).
std::optional<std::pair<std::uint32_t, double>> parse_setting_write(std::string_view line);

// GRBL setting numbers to value texts, in ascending order.
using SettingsMap = std::map<std::uint32_t, std::string>;

// The firmware line of an axis setting ($100-$102 steps per mm as M92,
// $110-$112 mm/min as M203 in mm/s, $120-$122 as M201); none for other
// settings and for a value that is not finite and above 0.
std::optional<std::string> settings_to_firmware(std::uint32_t number, double value);
// Reads a board's M92, M203 or M201 report line ("echo:  M203 X50 Y50 Z8")
// into the map under the GRBL numbers; true when a value was stored.
bool settings_from_firmware(std::string_view line, SettingsMap& settings);

// The feed override, percent, after one of GRBL's feed override bytes:
// 0x90 back to 100, 0x91 and 0x92 up and down by 10, 0x93 and 0x94 by 1,
// always within 10 to 200.
std::uint32_t step_feed_override(std::uint32_t current, unsigned char byte);

// The line's words, comments aside, applied to the state.
void apply_line_to_modal(gcode::ModalState& modal, std::string_view line);
// True for a line of axis, arc or radius words without any G, M or T word.
bool needs_motion_word(std::string_view line);
// The job with the modal motion word written on every line that needs one,
// for boards that do not keep a modal motion for bare coordinates.
std::string make_motion_explicit(std::string_view job);
// The most bytes make_motion_explicit makes of a job of `size` bytes. A
// motion word and its space (3 bytes) go only before a line with an axis
// word and its number (2 bytes, and its line feed but for the last line):
// a job at most doubles, and one byte more.
constexpr std::uint64_t explicit_motion_bound(std::uint64_t size) { return 2 * size + 1; }

// The board file name of a job: its last path component, made safe, with
// ".gcode" added when it has no point; "vemro.gcode" when nothing is left.
std::string sd_file_name(std::string_view job_name);
// Every character other than ASCII letters, digits, '.', '_', '-' and the
// space becomes one '_'.
std::string sanitize_name(std::string_view text);

}  // namespace vemro::bridge
