#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "virtual/cnc_sim.hpp"

namespace vemro::virt {

// A simulated Marlin 2.1.2.1 board in front of the simulated core: it reads
// the host's numbered lines with their checksums, answers in Marlin's words
// ("ok", "Error:", "Resend:", "echo:", M114 position lines), and drives the
// core with GRBL lines and real-time bytes. Every line the core writes is
// consumed here. The core belongs to the virtual machine and is handed to
// every call; every line written ends with a lone line feed. It runs what
// its build has (SimSetup::marlin): the rest is an unknown command.
class MarlinSim {
 public:
  static constexpr std::string_view kVersion = "Marlin 2.1.2.1";
  static constexpr double kSliceMs = 5;
  static constexpr double kBusyIntervalMs = 2000;
  // The speed of G30's probing move, mm/min.
  static constexpr double kBedProbeFeed = 300;

  // Writes the start lines, once; the other calls boot first.
  void boot(CncSim& core);
  // Bytes from the host's serial line; no time passes.
  void input(CncSim& core, std::string_view bytes);
  // Lets simulated time pass; an infinite time runs until nothing changes.
  void run_for(CncSim& core, double ms);
  std::string take_output(CncSim& core);
  // A further connection: nothing of the earlier start lines is seen again.
  void on_connect(CncSim& core);
  // The board restarts (its reset button, a watchdog, a power dip): it
  // starts again as it does at power-up, whatever it was doing (a halt
  // included), and writes its start lines. Its position and offsets are
  // gone: it reads 0,0,0 where the carriage stands, not homed
  // (CncSim::restart_in_place).
  void restart(CncSim& core);

  bool halted() const { return halted_; }

  // The board's own menu runs the file `name` of its card (a build with
  // SDSUPPORT): its lines go through the command queue as the host's do,
  // taken whenever no line of the host's waits, and answered to nobody.
  // False without a card reader, with a job already running, or without
  // such a file.
  bool start_card_job(CncSim& core, std::string_view name);
  bool card_job_running() const { return card_job_.has_value(); }

 private:
  // What the board waits for before it runs the next queued line.
  struct Forwarded {
    std::string text;  // the GRBL line given to the core
    bool bed_probe = false;  // G30: its answer reports the contact
  };
  struct WaitIdle {};
  // G28 waits for the moves before it, as the board's homing does.
  struct HomingSteps {
    std::deque<std::string> steps;  // not yet sent
    std::array<bool, 3> axes{};     // X, Y, Z homed by it
    bool started = false;           // the first step went to the core
  };
  using Pending = std::variant<std::monostate, Forwarded, WaitIdle, HomingSteps>;
  // A file of the card being run: its lines not yet read, and the bytes
  // read of it, as M27 counts them.
  struct CardJob {
    std::deque<std::string> lines;
    std::size_t read = 0;
    std::size_t size = 0;
  };

  void received_line(CncSim& core, std::string_view line);
  void pump(CncSim& core);
  void execute_command(CncSim& core, std::string_view line);
  // One normalised command; `machine_coordinates` when a G53 before it on
  // its line asked for them.
  void run_command(CncSim& core, std::string_view command, bool machine_coordinates = false);
  void collect_core_output(CncSim& core);
  void core_line(CncSim& core, std::string_view line);
  void kill(CncSim& core);
  void quick_stop(CncSim& core);
  void bed_probe(CncSim& core);
  void forward(CncSim& core, std::string text);
  bool homing_waits() const;
  void refusal_echo(std::string_view text);
  // The card's next command, when a job runs and has one left.
  std::optional<std::string> next_card_line();
  void write_line(std::string_view text);
  std::string position_line(const CncSim& core) const;
  void slice_timers(const CncSim& core, double slice);

  bool autoreport_ = false;
  double autoreport_interval_ms_ = 0;
  std::string line_buffer_;
  std::deque<std::string> queue_;
  std::string output_;
  Pending pending_;
  std::optional<CardJob> card_job_;
  // The line in hand came from the card: its "ok" goes to nobody.
  bool card_command_ = false;
  std::int64_t last_line_ = 0;
  double busy_ms_ = 0;
  double autoreport_ms_ = 0;
  bool halted_ = false;
  bool booted_ = false;
};

}  // namespace vemro::virt
