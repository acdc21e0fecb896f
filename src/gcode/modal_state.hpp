#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gcode/gcode_words.hpp"

namespace vemro::gcode {

// The modal motion of a controller. `Probe` goes with a sub-code 2..5
// (G38.2 to G38.5) held beside it.
enum class Motion : uint8_t { G0 = 0, G1 = 1, G2 = 2, G3 = 3, Probe = 4, Cancel = 5 };

// The plane of arcs; its value is its G number.
enum class Plane : uint8_t { XY = 17, ZX = 18, YZ = 19 };

// The plane's two axes (0 X, 1 Y, 2 Z) in the order of its arc offsets
// (I J, K I, J K), and the third axis.
struct PlaneAxes {
  int first = 0;
  int second = 1;
  int linear = 2;
};
constexpr PlaneAxes plane_axes(Plane plane) {
  switch (plane) {
    case Plane::ZX: return {2, 0, 1};
    case Plane::YZ: return {1, 2, 0};
    case Plane::XY: break;
  }
  return {0, 1, 2};
}

// "G0", "G1", "G2", "G3", "G80"; for `Probe` "G38.3", "G38.4", "G38.5", and
// "G38.2" for any other sub-code.
std::string_view motion_code(Motion motion, uint8_t probe_sub_code);

// What a stream of lines leaves behind in a GRBL 1.1 controller. The
// defaults are the controller's state after power-up.
struct ModalState {
  std::optional<double> feed;    // last F, always in mm/min
  std::optional<uint32_t> tool;  // last T
  double spindle_speed = 0;      // last S, as written
  Motion motion = Motion::G0;
  uint8_t probe_sub_code = 0;  // 2..5 while motion is Probe
  bool absolute = true;        // G90 / G91
  bool metric = true;          // G21 / G20
  bool inverse_time = false;   // G93 / G94
  bool flood = false;          // M8
  bool mist = false;           // M7
  uint8_t spindle = 0;         // 0 off, 1 M3, 2 M4
  Plane plane = Plane::XY;
  uint8_t work_system = 1;  // 1..6 for G54..G59

  // Applies the words of one line. A G20 or G21 anywhere in the line sets
  // the units of every F of that line; a G93 only affects the F words after
  // it. M2 and M30 reset the modes but keep feed, tool, speed and units.
  void apply_words(std::span<const Word> words);

  // One line that puts a controller back into this state's plane, units,
  // distance and feed modes and work system, with the feed when known:
  // "G17 G21 G90 G94 G54 F600". No spindle, coolant or motion words.
  std::string preamble() const;

  // The state that a "[GC:...]" parser-state report describes, applied to
  // the power-up defaults; none for any other line or unreadable words.
  static std::optional<ModalState> from_gc_report(std::string_view line);

  bool operator==(const ModalState&) const = default;
};

}  // namespace vemro::gcode
