#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "virtual/cnc_sim.hpp"

namespace vemro::virt {

// A simulated Smoothieware board (an LPC1769 with an SD card) in front of
// the simulated core: it answers Smoothieware's console words ("version",
// "ls", "play", "progress", "abort") and a few M-codes itself, passes every
// other line to the core, and turns the core's GRBL answers into
// Smoothieware's (alarm and error names, "!!" while halted, "[Caution:
// Unlocked]"). The core belongs to the virtual machine and is handed to
// every call. Every line written ends with CR LF.
class SmoothieSim {
 public:
  static constexpr std::string_view kVersionLine =
      "Build version: edge-vemro0, Build date: Oct 29 2026 10:00:00, MCU: LPC1769, System Clock: 120MHz";
  // The second line of "version" on a CNC build.
  static constexpr std::string_view kBuildLine = "  CNC Build 3 axis";
  static constexpr std::string_view kKillLine = "ALARM: Kill button pressed - reset or M999 to continue";
  static constexpr double kSliceMs = 5;

  // Writes the start lines, once; the other calls boot first.
  void boot(CncSim& core);
  // Bytes from the host's serial line; no time passes.
  void input(CncSim& core, std::string_view bytes);
  // Lets simulated time pass; an infinite time runs until nothing changes.
  void run_for(CncSim& core, double ms);
  std::string take_output(CncSim& core);
  // A further connection: the board greets again.
  void on_connect(CncSim& core);
  // The board restarts (its reset button, a power dip): it greets again,
  // whatever it was doing (an alarm included), and its position and offsets
  // are gone: it reads 0,0,0 where the carriage stands, not homed
  // (CncSim::restart_in_place).
  void restart(CncSim& core);

  bool alarm() const { return alarm_; }

 private:
  // What the board waits for before it runs the next queued line: the
  // core's answer, or the moves' end before it homes (`homing_line_`).
  enum class Pending : unsigned char { None, Forwarded, Unlock, HomingAtRest };

  void execute_lines(CncSim& core);
  void execute_line(CncSim& core, const std::string& line);
  void console_word(CncSim& core, const std::string& line);
  void collect_replies(CncSim& core);
  void core_line(const CncSim& core, std::string_view line);
  void kill(CncSim& core);
  void forward(CncSim& core, std::string_view line, Pending pending = Pending::Forwarded);
  void write_line(std::string_view text);
  std::string progress_line(const CncSim& core) const;
  std::string status_line(const CncSim& core) const;

  std::string line_buffer_;
  std::deque<std::string> queue_;
  std::string output_;
  double clock_ms_ = 0;
  Pending pending_ = Pending::None;
  std::string homing_line_;
  bool alarm_ = false;
  bool booted_ = false;
};

}  // namespace vemro::virt
