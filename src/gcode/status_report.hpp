#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gcode/axes.hpp"

namespace vemro::machine {

// The state at the head of a status report, with its sub-state (meaningful
// for Hold and Door only, 0 otherwise or when unreadable).
struct GrblState {
  enum Kind : uint8_t { Unknown, Idle, Run, Hold, Jog, Alarm, Door, Check, Home, Sleep };

  Kind kind = Unknown;
  uint8_t sub_state = 0;

  // Reads the first field of a report: "Idle", "Hold:1", "Door:0"...
  // The name is matched exactly; an unknown one gives Unknown.
  static GrblState parse(std::string_view field);
  // "Idle", "Hold:0" (the sub-state always shown for Hold and Door), "?"
  // for Unknown.
  std::string to_text() const;
  // A feed hold or a safety door holds the controller: it reads no line
  // until a cycle start.
  bool holds() const { return kind == Hold || kind == Door; }

  bool operator==(const GrblState&) const = default;
};

// How far a board has gone through the file it runs itself ("DJ:").
struct BoardFileProgress {
  uint64_t position = 0;  // bytes
  uint64_t size = 0;      // bytes
  std::optional<double> extra;
  bool operator==(const BoardFileProgress&) const = default;
};

// A job run from the controller's card ("SD:").
struct SdProgress {
  double percent = 0;  // 0..100
  std::string name;
  bool operator==(const SdProgress&) const = default;
};

struct Overrides {
  uint32_t feed = 100;     // percent
  uint32_t rapid = 100;    // percent
  uint32_t spindle = 100;  // percent
  bool operator==(const Overrides&) const = default;
};

// The input pins that a report shows as active ("Pn:").
struct Pins {
  bool x = false, y = false, z = false;
  bool probe = false, door = false, hold = false, reset = false, cycle_start = false;
  bool operator==(const Pins&) const = default;
};

// Free space in the controller ("Bf:").
struct BufferFree {
  uint32_t planner_blocks = 0;
  uint32_t rx_bytes = 0;
  bool operator==(const BufferFree&) const = default;
};

// Spindle and coolant as the controller reports them ("A:").
struct AccessoryState {
  uint8_t spindle = 0;  // 0 off, 1 clockwise, 2 counter-clockwise
  bool flood = false;
  bool mist = false;
  bool operator==(const AccessoryState&) const = default;
};

// The controller's view as its status reports tell it, updated in place by
// every report. Lengths and feeds are in millimetres whatever the controller
// reports in; some fields keep their value when a report leaves them out
// (GRBL sends WCO, Ov and FS only now and then).
struct StatusReport {
  std::optional<Axes> machine_position;
  std::optional<Axes> work_position;
  std::optional<Axes> work_offset;
  std::optional<BoardFileProgress> board_file;
  std::optional<SdProgress> sd_progress;
  std::optional<uint32_t> line_number;
  std::optional<Overrides> overrides;
  Pins pins;
  double feed = 0;           // mm/min
  double spindle_speed = 0;  // rev/min
  std::optional<BufferFree> buffer;
  GrblState state;
  AccessoryState accessories;

  // Reads one report, the text between '<' and '>'. `unit_factor` (25.4 when
  // the controller reports in inches, else 1) scales positions and feeds.
  // Pieces that do not read are skipped; the rest of the report still counts.
  void parse(std::string_view inner, double unit_factor);

  bool operator==(const StatusReport&) const = default;
};

}  // namespace vemro::machine
