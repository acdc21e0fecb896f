#pragma once

// A long job through the running hub, as a workshop runs one: the hub
// program reaches a simulated controller that the test serves on loopback
// (a serial-line controller over TCP, a Duet board over HTTP), a device
// submits and starts a job through the HTTP API, and many devices poll
// status and view while it runs at the simulation's full speed. What the
// controller executed, what the hub reported and what it kept on disk are
// gathered for the caller to judge. Shared by the short soak among the
// tests and the full one among the benchmarks; nothing here asserts.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/hub_process.hpp"
#include "profiles/device_profile.hpp"
#include "virtual/cnc_sim.hpp"
#include "virtual/sim_setup.hpp"
#include "virtual/vec3.hpp"

namespace vemro::soak {

enum class ControllerKind : std::uint8_t { Grbl, GrblHal, FluidNc, Marlin, Smoothieware, Duet };

inline constexpr ControllerKind kAllKinds[] = {ControllerKind::Grbl,         ControllerKind::GrblHal,
                                               ControllerKind::FluidNc,      ControllerKind::Marlin,
                                               ControllerKind::Smoothieware, ControllerKind::Duet};

std::string_view kind_name(ControllerKind kind);

// The channel a served controller is reached on: its usual one (a TCP
// stream for a serial-line controller, FluidNC's Telnet among them; HTTP
// for a Duet board), or FluidNC's WebSocket, which only FluidNC has.
enum class Channel : std::uint8_t { Usual, WebSocket };

// The machine profile of a kind, reached over the network (TCP, HTTP for
// a Duet board, or the WebSocket a FluidNC user may choose) at the
// address that --reseau gives.
profiles::DeviceProfile soak_profile(ControllerKind kind, Channel channel = Channel::Usual);

// A job of relative straight moves, each by a distinct non-zero step of a
// multiple of 1/8 mm (exact in binary, so positions add up exactly), that
// wanders within 8 mm of where it starts.
struct SoakJob {
  std::string gcode;
  std::size_t lines = 0;          // lines of the text
  std::vector<virt::Vec3> moves;  // the step of each move line, in order
  virt::Vec3 total{};             // their sum
};
SoakJob make_soak_job(std::size_t moves, std::uint32_t seed);

// What the simulated controller recorded since recording began.
struct ControllerRecord {
  std::vector<virt::Vec3> moves;  // the step of every move it executed, in order
  bool lost = false;              // its trace was trimmed before it was read
  std::uint64_t lines_executed = 0;
  virt::Vec3 position{};   // where it stands, machine millimetres
  virt::Vec3 travelled{};  // where it stands against where it stood then
};

// The simulated controller's own state at one moment, as its firmware
// holds it: what the hub reports is judged against it.
struct ControllerSnapshot {
  virt::CncState state = virt::CncState::Idle;  // the motion core's
  bool halted = false;                          // a Marlin or Duet board halted, a Smoothieware board in its kill alarm
  bool at_rest = false;                         // nothing planned, received, held in a cycle or left of a board's file
  // Nothing moves now: at rest, or held with the motion stopped.
  bool still = false;
  virt::Vec3 position{};  // machine millimetres
  virt::Vec3 work_position{};
  std::uint8_t spindle = 0;  // 0 off, 1 clockwise, 2 counter-clockwise
  std::array<bool, 3> homed{};
  virt::Vec3 physical{};  // where the carriage stands, against the switches' corner
  virt::Vec3 probe_position{};
  bool probe_succeeded = false;
  bool file_paused = false;  // a Duet board's file, paused or pausing
  std::uint64_t lines_executed = 0;
  std::uint64_t segments = 0;  // motion segments ever recorded
  double spindle_rpm = 0;      // what the spindle turns at: 0 when off, or stopped in a hold
  // Homing segments ever recorded that moved each axis: each ends with the
  // carriage on that axis's switch.
  std::array<std::uint32_t, 3> homing_moves{};
  // The times the carriage came onto a limit switch outside a homing
  // search, that is left the travel, and the latest of them told.
  std::uint32_t switch_hits = 0;
  std::string last_switch_hit;
  // When the controller last had its time run: a controller served late
  // (its thread descheduled) shows it.
  std::chrono::steady_clock::time_point served_at{};
  // The controller's own clock: simulated milliseconds since it was made,
  // and when the carriage last moved on it.
  double clock_ms = 0;
  double moved_at_ms = 0;
  // The longest real time between two of its turns since the mark
  // (ServedController::mark_turns): a controller served late runs its
  // time in one piece.
  std::chrono::steady_clock::duration longest_turn_gap{};
  // The times the carriage came into a watched zone, and the latest told.
  std::uint32_t zone_entries = 0;
  std::string last_zone_entry;
  // The work system in force, 0..5 for G54..G59, and whether the
  // controller has G55..G59 at all (a Marlin board built without
  // coordinate systems, as shipped, knows none of G54..G59).
  std::uint8_t work_system = 0;
  bool work_systems = true;
  // Where the last cut (a feed move) ended, in machine millimetres, and the
  // work offset of each system (G54..G59, with G92 and the tool length)
  // then; none before the first.
  std::optional<virt::Vec3> last_cut_end;
  std::array<virt::Vec3, 6> last_cut_offsets{};
  // Connections turned away while a client was served (serial kinds).
  std::uint32_t turned_away = 0;
};

// A keep-out zone that the served controller watches its carriage
// against: an XY rectangle (x0 < x1, y0 < y1) in machine millimetres, or
// in work millimetres of the active system, where it follows the zero.
struct WatchedZone {
  std::string name;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool work_frame = false;
};

// A simulated controller of a kind served on a loopback port, its time
// running `speed_factor` times faster than real time (while it has work).
// A serial kind serves one connection at a time and closes any other made
// meanwhile; a Duet board takes every connection made to it. A Marlin
// board is built, unless `build` says otherwise, as CNC users build it
// with its emergency parser. FluidNC served over its WebSocket answers
// each connection's upgrade, frames what it writes and pushes its status
// unasked, as its web server does; another kind has no WebSocket, and is
// not served on one.
class ServedController {
 public:
  // `build`, when given, changes the board's setup before it is built (a
  // grblHAL forcing its origin at the homed position, say).
  ServedController(ControllerKind kind, double speed_factor, const std::function<void(virt::SimSetup&)>& build = {},
                   Channel channel = Channel::Usual);
  ~ServedController();
  ServedController(const ServedController&) = delete;
  ServedController& operator=(const ServedController&) = delete;

  bool serving() const;
  // "127.0.0.1:<port>", for --reseau.
  std::string address() const;
  // Forgets what was recorded: the record starts afresh from here.
  void start_recording();
  std::size_t moves_recorded() const;
  ControllerRecord record() const;
  ControllerSnapshot snapshot() const;
  // A halted Marlin board's reset button; false when there is none to
  // press (another kind, or a board not halted).
  bool press_reset_button();
  // The Marlin or Smoothieware board restarts by itself (its reset button,
  // a power dip), whatever it is doing; a Smoothieware board's USB port
  // leaves with it: the connection ends, and none is taken until the port
  // is back. False for another kind.
  bool restart_board();
  // The connection served now ends, as a network's drop ends it, the
  // controller going on as it was; false when none is served (a Duet
  // board's, whose requests are each a connection, included).
  bool drop_connection();
  // The zones watched from now on, in place of those before.
  void watch_zones(std::vector<WatchedZone> zones);
  // Its time runs `speed_factor` times faster than real time from now on.
  void set_speed_factor(double speed_factor);
  // Starts measuring the longest gap between the controller's turns anew.
  void mark_turns();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct SoakSettings {
  ControllerKind kind = ControllerKind::Grbl;
  Channel channel = Channel::Usual;
  std::size_t moves = 2000;
  // Simulated time per real time: 1000 is the fastest the hub's own
  // simulated machines run. Each simulated 5 ms costs a step of the
  // simulation, so a lower factor costs less; the job must still last long
  // enough in real time for the hub to see the machine run, and count it.
  double speed_factor = 1000;
  int pollers = 32;
  int poll_period_ms = 50;
  int timeout_s = 60;  // for the whole job
};

// Resident memory of the hub, sampled while the job ran.
struct MemorySample {
  double progress = 0;  // fraction of the job's moves executed then
  std::uint64_t rss_kib = 0;
};

struct SoakOutcome {
  std::optional<std::string> failure;  // set when the run could not go to its end
  SoakJob job;
  ControllerRecord controller;
  double job_seconds = 0;  // from the start request to the job's end
  // Polls answered with 200 and a JSON object, and the others.
  std::uint64_t polls = 0;
  std::uint64_t bad_polls = 0;
  std::string first_bad_poll;
  // The hub's own figures after the job.
  std::string final_status;                // GET /hub/v1/status
  std::vector<std::string> journal_lines;  // the journal file's lines
  std::string counter_text;                // the machine's counter file
  std::vector<MemorySample> memory;
};

// Runs the whole soak once: serves the controller, starts the hub on it,
// makes it ready, submits and starts the job, polls, waits for the end and
// gathers the record.
SoakOutcome run_soak(const SoakSettings& settings);

// What is wrong with a soak that went to its end, each in a sentence:
// every move executed once and in order against the job, the position
// reached (and shown by the hub, to the board's 2 decimals at least),
// polls all answered, the journal's start and end lines, the
// counter's machine time within the job's time and no spindle time, and
// resident memory flat (within `memory_slack_kib` of where it was when a
// quarter of the job was done). Empty when all is right.
std::vector<std::string> soak_problems(const SoakOutcome& outcome, std::uint64_t memory_slack_kib);

// The hub's resident memory in KiB (VmRSS of /proc/<pid>/status); none
// when it cannot be read.
std::optional<std::uint64_t> resident_kib(int pid);

// The environment of a hub the tests start: English, and under
// AddressSanitizer no quarantine of freed memory.
hub::testing::Environment hub_environment();

}  // namespace vemro::soak
