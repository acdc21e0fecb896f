#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "virtual/cnc_sim.hpp"

namespace vemro::virt {

// A simulated Smoothieware board (an LPC1769 with an SD card, in GRBL mode)
// in front of the simulated core: it answers Smoothieware's console words
// ("version", "ls", "play", "progress", "abort") and a few M-codes itself,
// passes every other line to the core, and turns the core's GRBL answers
// into Smoothieware's. Where the board differs from GRBL it does as the
// firmware does:
// - a plain move (G0 to G3) is answered "ok" when it is read, before it is
//   planned: while the planner's blocks are full (32,
//   setup_from_profile) the board reads nothing
//   more, and an error of that move follows its "ok";
// - a G-code error (a soft endstop's among them) prints "error:" and halts
//   the board; a halted board answers every G-code line "error:Alarm lock"
//   and no "ok" until M999 or "$X", and "$H" there ends the halt and homes;
// - a feed hold ('!') stops the planning of new moves, not the motion: the
//   blocks already planned still run, and the status then gives the end of
//   the planned moves, as it does when idle and halted;
// - G38.2 to G38.5 read X, Y and Z as a distance from where the tool stands;
// - M220 scales the speed of the moves planned after it, not of those
//   already planned;
// - a restart is its USB device leaving: the connection ends, the port
//   comes back kReenumerationMs later, and the board greets when the host
//   opens it again.
// The core belongs to the virtual machine and is handed to every call.
// Every line written ends with CR LF.
class SmoothieSim {
 public:
  static constexpr std::string_view kVersionLine =
      "Build version: edge-vemro0, Build date: Oct 29 2026 10:00:00, MCU: LPC1769, System Clock: 120MHz";
  // The second line of "version" on a CNC build.
  static constexpr std::string_view kBuildLine = "  CNC Build 3 axis";
  static constexpr std::string_view kKillLine = "ALARM: Kill button pressed - reset or M999 to continue";
  static constexpr double kSliceMs = 5;
  // The feed of a move before any F word (its default_feed_rate), mm/min.
  static constexpr double kDefaultFeed = 4000;
  // From a restart to its USB port found again by the host.
  static constexpr double kReenumerationMs = 2000;

  // Writes the start lines, once; the other calls boot first.
  void boot(CncSim& core);
  // Bytes from the host's serial line; no time passes. Lost while the
  // board's port is gone.
  void input(CncSim& core, std::string_view bytes);
  // Lets simulated time pass; an infinite time runs until nothing changes.
  void run_for(CncSim& core, double ms);
  // What the board wrote; nothing while its port is gone.
  std::string take_output(CncSim& core);
  // The host opens the board's port: the board greets.
  void on_connect(CncSim& core);
  // The board restarts (its reset button, a power dip, a watchdog),
  // whatever it was doing (an alarm included): its position and offsets
  // are gone, it reads 0,0,0 where the carriage stands, not homed
  // (CncSim::restart_in_place). Its USB device leaves: the host's
  // connection ends, and the board greets only once it is opened again.
  void restart(CncSim& core);

  bool alarm() const { return alarm_; }
  bool held() const { return held_; }
  // The host's connection ended with a restart, and none is open since.
  bool detached() const { return detached_; }
  // The board's USB port is there to be opened.
  bool port_present() const { return absent_ms_ <= 0; }
  // Moves are planned at this percentage of their speed (M220).
  double speed_percent() const { return speed_percent_; }

 private:
  // What the board waits for before it reads the next line: the core's
  // answer, the moves' end before it homes (`homing_line_`) or answers
  // M400, or a move it answered already to be planned.
  // A shell word ("$" words) handed to the core answers its error with an
  // "ok", and halts nothing.
  enum class Pending : unsigned char { None, Forwarded, Planning, Probing, Shell, Unlock, HomingAtRest, AtRest };

  // A line read and bound for the core once the feed hold ends.
  struct CoreLine {
    std::string text;
    Pending pending = Pending::Forwarded;
  };

  void start(CncSim& core);
  void execute_lines(CncSim& core);
  void execute_line(CncSim& core, const std::string& line);
  void halted_line(CncSim& core, const std::string& line);
  void console_word(CncSim& core, const std::string& line);
  void gcode_line(CncSim& core, const std::string& line);
  void collect_replies(CncSim& core);
  void core_line(CncSim& core, std::string_view line);
  void core_error(CncSim& core, std::string_view text);
  void kill(CncSim& core);
  void halt(CncSim& core);
  void to_core(CncSim& core, std::string text, Pending pending, bool plans);
  void take_back_unplanned(CncSim& core);
  void forward(CncSim& core, std::string_view line, Pending pending = Pending::Forwarded);
  // The line waited for is answered: its distance mode comes back.
  Pending answered(CncSim& core);
  void write_line(std::string_view text);
  std::string progress_line(const CncSim& core) const;
  std::string status_line(const CncSim& core) const;

  std::string line_buffer_;
  std::deque<std::string> queue_;
  std::string output_;
  double clock_ms_ = 0;
  Pending pending_ = Pending::None;
  std::optional<CoreLine> deferred_;
  std::string homing_line_;
  std::string core_text_;  // the line last handed to the core
  // The distance mode a probing line leaves, which the core's G91 for the
  // probe's distance must not change.
  std::optional<bool> restore_absolute_;
  double speed_percent_ = 100;
  double absent_ms_ = 0;
  bool alarm_ = false;
  bool held_ = false;
  bool booted_ = false;
  bool detached_ = false;
};

}  // namespace vemro::virt
