#pragma once

// The real driver joined to the simulated controller, in memory: the bytes
// that the Machine flushes go into the CncSim, the simulated time runs, and
// what the controller answers is fed back to the Machine. No transport sits
// between them, so what goes wrong is a fault of one of the two.
//
//   DriverPair pair;                        // GRBL's default profile
//   ASSERT_TRUE(pair.connect());            // greeted, start-up queries read
//   ASSERT_TRUE(pair.machine().home(std::nullopt));
//   ASSERT_TRUE(pair.wait_idle());
//   EXPECT_TRUE(pair.machine().homed());
//
// Each step() is one turn of the owner: flush the driver's bytes and write
// them to the controller, advance the simulated time, read what the
// controller wrote and feed it, tick the driver, take its events and
// notices. Waits run turns until a condition holds and fail, saying what the
// driver last saw, when a time limit of simulated milliseconds runs out.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/dispatch.hpp"
#include "link/driver_view.hpp"
#include "link/link_options.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"
#include "machine/machine_options.hpp"
#include "profiles/device_profile.hpp"
#include "virtual/cnc_sim.hpp"
#include "virtual/duet_device.hpp"
#include "virtual/serial_sim.hpp"
#include "virtual/setup_from_profile.hpp"

namespace vemro::virt::testing {

// What the pair has seen of the running job, updated after every line the
// driver reads: the job itself is gone once it ends.
struct JobProgress {
  std::uint64_t lines = 0;  // program lines
  std::uint64_t acked = 0;  // acknowledged so far
  std::size_t sent = 0;     // index of the next line to send
  std::uint64_t done = 0;   // carried out, as the journal counts them
};

class DriverPair {
 public:
  static constexpr std::uint64_t kTurnMs = 10;

  // The machine of a firmware's default profile, as a virtual link builds it
  // (a FluidNC profile's controller greets as FluidNC, a Marlin or
  // Smoothieware profile's driver translates for the simulated board).
  explicit DriverPair(profiles::Firmware firmware = profiles::Firmware::grbl)
      : DriverPair(profiles::DeviceProfile::for_firmware(firmware)) {}
  explicit DriverPair(const profiles::DeviceProfile& profile)
      : DriverPair(machine::MachineOptions::from_profile(profile), setup_from_profile(profile),
                   sim_kind_for(profile.firmware) == SimKind::FluidNc
                       ? std::optional<std::string>(CncSim::kFluidNcBanner)
                       : std::nullopt) {
    if (sim_kind_for(profile.firmware) == SimKind::Marlin) serial_ = SerialSim(MarlinSim{});
    if (sim_kind_for(profile.firmware) == SimKind::Smoothieware) serial_ = SerialSim(SmoothieSim{});
    // A Duet board speaks through its translator; the pair's clock is the
    // translator's, so no real time passes.
    if (sim_kind_for(profile.firmware) == SimKind::Duet) {
      duet_ = DuetDevice::build(sim_);
      machine_->set_board_file_tools(bridge::board_file_tools());
    }
  }
  // `banner`, when given, replaces the controller's greeting line, as the
  // FluidNC kind of simulator does once the controller is built.
  DriverPair(machine::MachineOptions options, SimSetup setup, std::optional<std::string> banner = std::nullopt)
      : language_("en"),
        options_(options),
        machine_(std::make_unique<machine::Machine>(std::move(options), &bridge::for_firmware)),
        sim_(std::move(setup)) {
    if (banner) {
      sim_.take_output();
      sim_.set_banner(std::move(*banner));
      sim_.write_banner();
    }
    machine_->on_link_open(now_);
  }

  machine::Machine& machine() { return *machine_; }
  const machine::Machine& machine() const { return *machine_; }
  // Changes the bytes on their way to the controller (a noisy cable).
  std::function<void(std::string&)> wire;
  // While true, what the controller writes stays on its way: the driver
  // reads it, before anything newer, once this is false again.
  bool replies_delayed = false;
  CncSim& sim() { return sim_; }
  const DuetDevice* duet() const { return duet_.get(); }
  // A request of another client of the Duet board, at this moment.
  std::optional<DuetSimAnswer> duet_client(std::string_view path) { return duet_->other_client(sim_, path); }
  const CncSim& sim() const { return sim_; }
  // The board in front of the core, for a Marlin or Smoothieware profile.
  const SerialSim::Board& board() const { return serial_.board(); }
  SerialSim::Board& board() { return serial_.board(); }
  std::uint64_t now() const { return now_; }

  // ---- Turns ----

  // One owner's turn that lets `ms` of simulated time pass.
  void step(std::uint64_t ms = kTurnMs) {
    std::string out = machine_->flush_output();
    check_in_flight();
    note_sent(out);
    if (wire) wire(out);
    if (duet_) {
      duet_->input(sim_, out, now_);
    } else {
      serial_.input(sim_, out);
    }
    max_rx_bytes_ = std::max(max_rx_bytes_, sim_.rx.size());

    now_ += ms;
    std::string in;
    if (duet_) {
      in = duet_->advance(sim_, static_cast<double>(ms), now_);
    } else {
      serial_.run_for(sim_, static_cast<double>(ms));
      in = serial_.take_output(sim_);
    }
    delayed_ += in;
    in.clear();
    if (!replies_delayed) std::swap(in, delayed_);
    // One line per read: a read may return any amount, and whole lines let
    // the job's progress be seen between two answers.
    for (std::size_t start = 0; start < in.size();) {
      const std::size_t end = std::min(in.find('\n', start), in.size() - 1);
      const std::string_view line = std::string_view(in).substr(start, end + 1 - start);
      note_received(line);
      machine_->feed_bytes(line, now_);
      note_job();
      start = end + 1;
    }
    machine_->tick(now_);
    note_job();
    for (auto& event : machine_->take_events()) events_.push_back(std::move(event));
    for (auto& notice : machine_->notices().since(notices_seen_)) notices_.push_back(std::move(notice));
    notices_seen_ = machine_->notices().emitted();
  }

  // Runs turns until `done` holds, at most `max_ms` of simulated time.
  ::testing::AssertionResult run_until(const std::function<bool()>& done, std::uint64_t max_ms,
                                       std::string_view what = "the condition") {
    const std::uint64_t limit = now_ + max_ms;
    while (!done()) {
      if (now_ >= limit) {
        return ::testing::AssertionFailure() << what << " not reached within " << max_ms << " ms\n" << report();
      }
      step();
    }
    return ::testing::AssertionSuccess();
  }

  // The driver is greeted and has read the answers of its start-up queries.
  ::testing::AssertionResult connect(std::uint64_t max_ms = 3000) {
    return run_until(
        [this] {
          return has_event<machine::event::SettingsRead>() && machine_->version() && machine_->pending().empty() &&
                 machine_->in_flight().empty();
        },
        max_ms, "the end of the start-up queries");
  }

  // Nothing waits or is in flight, and a status report read after the last
  // answer shows the machine Idle.
  ::testing::AssertionResult wait_idle(std::uint64_t max_ms = 60000) {
    return run_until(
        [this] {
          return machine_->pending().empty() && machine_->in_flight().empty() &&
                 machine_->lines_at_last_report() > machine_->lines_at_last_ack() &&
                 machine_->status().state.kind == machine::GrblState::Idle;
        },
        max_ms, "idle");
  }

  // The Marlin or Smoothieware board restarts by itself (its reset button,
  // a watchdog, a power dip): what it was about to write is lost, and it
  // starts again, its position gone.
  // A board whose restart takes its USB port away (Smoothieware) loses the
  // link with it: the hub opens the port again once it is back, with a new
  // driver told that the port was found again, and the board greets then.
  ::testing::AssertionResult restart_board() {
    delayed_.clear();
    if (!serial_.restart_board(sim_)) return ::testing::AssertionFailure() << "not a Marlin or Smoothieware board";
    if (serial_.detached()) port_found_again();
    return ::testing::AssertionSuccess();
  }

  // The link is lost and opened again once the board's port is there.
  void port_found_again() {
    while (!serial_.port_present()) {
      serial_.run_for(sim_, static_cast<double>(kTurnMs));
      now_ += kTurnMs;
    }
    serial_.take_output(sim_);
    delayed_.clear();
    machine_ = std::make_unique<machine::Machine>(options_, &bridge::for_firmware);
    machine_->on_link_open(now_, true);
    notices_seen_ = 0;
    job_progress_.reset();
    serial_.on_connect(sim_);
  }

  // ---- Commands ----

  // Starts a job with a confirmation asked for just before.
  ::testing::AssertionResult start_job(std::string_view text, const preflight::JobCheckRequest& request = {}) {
    const auto prompt = machine_->ask_confirmation(machine::ConfirmAction::StartJob);
    const auto started = machine_->start_job(text, prompt.token, machine::ConfirmAction::StartJob, request);
    if (!started) return ::testing::AssertionFailure() << "job refused: " << started.error().text() << "\n" << report();
    note_job();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult resume_job() {
    const auto prompt = machine_->ask_confirmation(machine::ConfirmAction::ResumeJob);
    const auto resumed = machine_->resume_job(prompt.token, machine::ConfirmAction::ResumeJob);
    if (!resumed)
      return ::testing::AssertionFailure() << "resume refused: " << resumed.error().text() << "\n" << report();
    return ::testing::AssertionSuccess();
  }

  // ---- What the pair has seen ----

  const std::vector<machine::MachineEvent>& events() const { return events_; }
  const std::vector<machine::Notice>& notices() const { return notices_; }

  template <class Event>
  std::vector<Event> events_of() const {
    std::vector<Event> found;
    for (const auto& event : events_) {
      if (const auto* e = std::get_if<Event>(&event)) found.push_back(*e);
    }
    return found;
  }
  template <class Event>
  bool has_event() const {
    return std::any_of(events_.begin(), events_.end(),
                       [](const machine::MachineEvent& event) { return std::holds_alternative<Event>(event); });
  }

  bool has_notice(std::string_view text) const {
    return std::any_of(notices_.begin(), notices_.end(),
                       [&](const machine::Notice& notice) { return notice.text == text; });
  }

  const machine::StatusReport& status() const { return machine_->status(); }
  const std::optional<machine::Axes>& machine_position() const { return status().machine_position; }
  const std::optional<machine::Axes>& work_position() const { return status().work_position; }
  const std::optional<JobProgress>& job_progress() const { return job_progress_; }

  // The most bytes waiting in the controller's receive buffer right after a
  // write, and the most lines the driver had in flight.
  std::size_t max_rx_bytes() const { return max_rx_bytes_; }
  std::size_t max_lines_in_flight() const { return max_lines_in_flight_; }
  // Lines written to the controller, and its "ok" and "error:" answers.
  std::size_t lines_sent() const { return lines_sent_; }
  std::size_t answers() const { return answers_; }
  // A turn found more bytes in flight than the controller's buffer holds.
  const std::optional<std::string>& overflow() const { return overflow_; }

  // The driver's view and the last lines exchanged, for failure messages.
  std::string report() const {
    std::string text = fmt::format("  at {} ms: state {}, homed {}, in flight {}, pending {}, job {}\n", now_,
                                   status().state.to_text(), machine_->homed(), machine_->in_flight().size(),
                                   machine_->pending().size(), machine_->job() ? "loaded" : "none");
    text += "  last lines:\n";
    for (const auto& line : transcript_) text += "    " + line + "\n";
    text += "  last notices:\n";
    const std::size_t from = notices_.size() > 8 ? notices_.size() - 8 : 0;
    for (std::size_t i = from; i < notices_.size(); ++i) text += "    " + notices_[i].text + "\n";
    return text;
  }

 private:
  static constexpr std::size_t kTranscriptLines = 24;

  void check_in_flight() {
    const auto& lines = machine_->in_flight();
    max_lines_in_flight_ = std::max(max_lines_in_flight_, lines.size());
    std::size_t bytes = 0;
    for (const auto& line : lines) bytes += line.bytes;
    // One line always goes, however long; more only within the capacity.
    if (lines.size() > 1 && bytes > machine_->rx_capacity() && !overflow_) {
      overflow_ = fmt::format("{} bytes in {} lines at {} ms", bytes, lines.size(), now_);
    }
  }

  void note_sent(std::string_view out) {
    // A file frame (STX, name, US, length, LF, content) carries no lines.
    if (const std::size_t stx = out.find('\x02'); stx != std::string_view::npos) {
      const std::size_t lf = out.find('\n', stx);
      const std::size_t us = out.find('\x1f', stx);
      std::size_t length = 0;
      if (lf != std::string_view::npos && us < lf) {
        std::from_chars(out.data() + us + 1, out.data() + lf, length);
        note_sent(out.substr(0, stx));
        note_sent(out.substr(std::min(out.size(), lf + 1 + length)));
        return;
      }
    }
    std::size_t start = 0;
    for (std::size_t lf = out.find('\n'); lf != std::string_view::npos; lf = out.find('\n', start)) {
      ++lines_sent_;
      std::string line(out.substr(start, lf - start));
      std::erase(line, '?');  // the status polls that went with it
      remember("> " + machine::testing::escaped(line));
      start = lf + 1;
    }
  }

  void note_received(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line == "ok" || line.starts_with("error:")) ++answers_;
    if (!line.empty() && !line.starts_with('<')) remember("< " + std::string(line));
  }

  void remember(std::string line) {
    transcript_.push_back(std::move(line));
    if (transcript_.size() > kTranscriptLines) transcript_.pop_front();
  }

  void note_job() {
    if (const auto& job = machine_->job())
      job_progress_ = JobProgress{job->program->line_count(), job->acked_lines, job->next_line, job->lines_done()};
  }

  machine::testing::ScopedLanguage language_;
  machine::MachineOptions options_;
  std::unique_ptr<machine::Machine> machine_;  // a new one for each link
  CncSim sim_;
  SerialSim serial_;                  // the board in front of the core, if any
  std::string delayed_;               // written by the controller, not yet read
  std::unique_ptr<DuetDevice> duet_;  // a Duet board instead
  std::uint64_t now_ = 0;

  std::vector<machine::MachineEvent> events_;
  std::vector<machine::Notice> notices_;
  std::uint64_t notices_seen_ = 0;
  std::optional<JobProgress> job_progress_;
  std::deque<std::string> transcript_;
  std::size_t max_rx_bytes_ = 0;
  std::size_t max_lines_in_flight_ = 0;
  std::size_t lines_sent_ = 0;
  std::size_t answers_ = 0;
  std::optional<std::string> overflow_;
};

inline ::testing::AssertionResult refused(std::string_view what, const machine::CommandError& error) {
  return ::testing::AssertionFailure() << what << " refused: " << error.text();
}

// Connects, waits for Idle (the boards that unlock themselves when they
// start: Marlin, Smoothieware, Duet) and homes.
// A command's refusal text, or "accepted".
inline std::string refusal_text(const std::expected<void, machine::CommandError>& answer) {
  return answer ? std::string("accepted") : answer.error().text();
}

inline ::testing::AssertionResult connect_idle_and_home(DriverPair& pair, std::uint64_t connect_ms = 3000) {
  if (auto connected = pair.connect(connect_ms); !connected) return connected;
  if (auto idle = pair.wait_idle(); !idle) return idle;
  if (auto homing = pair.machine().home(std::nullopt); !homing) return refused("homing", homing.error());
  return pair.wait_idle();
}

// The work position the status shows, as clients read it.
inline std::optional<machine::Axes> shown_work_position(const DriverPair& pair) {
  link::LinkStatus status;
  link::driver_view::copy_driver_fields(status, pair.machine(), link::LinkOptions{});
  return status.work_position;
}

// Starts a job of short moves to and fro and restarts the board once 60 of
// its lines are answered, as its reset button or a power dip would.
inline ::testing::AssertionResult restarted_part_way_through_a_job(DriverPair& pair) {
  std::string job = "G21 G91\nM3 S1000\n";
  for (int i = 0; i < 200; ++i) job += i % 2 ? "G1 X-0.5 F600\n" : "G1 X0.5 F600\n";
  if (auto started = pair.start_job(job); !started) return started;
  if (auto answered = pair.run_until([&] { return pair.job_progress() && pair.job_progress()->acked >= 60; }, 60000,
                                     "60 lines of the job");
      !answered) {
    return answered;
  }
  return pair.restart_board();
}

// Once a board has restarted by itself, its work zero is unknown: the
// status shows no work position, and a job's start is refused, nothing
// sent, until the machine is homed again; then a job runs to its end.
inline ::testing::AssertionResult starts_a_job_only_once_homed_again(DriverPair& pair) {
  constexpr std::string_view kRefusal =
      "job not started: the board restarted by itself and has lost its position and work offsets. Home the machine "
      "again ($H) and set the work zero again, then start the job";
  if (auto idle = pair.wait_idle(); !idle) return idle;
  if (shown_work_position(pair)) return ::testing::AssertionFailure() << "the status shows a work position";
  machine::Machine& m = pair.machine();
  m.flush_output();
  const auto prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
  const auto start = m.start_job("G0 X1\n", prompt.token, machine::ConfirmAction::StartJob, {});
  if (start) return ::testing::AssertionFailure() << "the job started before a homing";
  if (start.error().text() != kRefusal) return ::testing::AssertionFailure() << start.error().text();
  if (const std::string out = m.flush_output(); !out.empty()) {
    return ::testing::AssertionFailure() << "sent after the refusal: " << out;
  }
  if (auto homing = m.home(std::nullopt); !homing) return refused("homing", homing.error());
  if (auto idle = pair.wait_idle(); !idle) return idle;
  if (!shown_work_position(pair)) return ::testing::AssertionFailure() << "no work position once homed";
  if (auto started = pair.start_job("G21 G91\nM3 S1000\nG1 X0.5 F600\nG1 X-0.5\nM5\nG90\n"); !started) return started;
  if (auto ended = pair.run_until([&] { return !m.job(); }, 60000, "the job's end"); !ended) return ended;
  if (!pair.events_of<machine::event::JobEnded>().back().completed) {
    return ::testing::AssertionFailure() << "the job after the homing did not complete\n" << pair.report();
  }
  return ::testing::AssertionSuccess();
}

// Zeroes every axis where the machine stands and starts a job that cuts
// 2 mm deep, to and fro along X at F600 for a long while, spindle on; once
// ten of its lines are answered and the tool is down, `cutting` holds the
// machine Z of the cut.
inline ::testing::AssertionResult cutting_a_long_job(DriverPair& pair, double& cutting) {
  if (auto zeroed = pair.machine().set_work_zero_axes(true, true, true, 0); !zeroed) {
    return refused("the zero", zeroed.error());
  }
  if (auto idle = pair.wait_idle(); !idle) return idle;
  std::string job = "G21 G90\nM3 S1000\nG1 Z-2 F600\n";
  for (int i = 0; i < 400; ++i) job += i % 2 ? "G1 X10 F600\n" : "G1 X11 F600\n";
  if (auto started = pair.start_job(job); !started) return started;
  cutting = pair.sim().work_offset()[2] - 2;
  return pair.run_until(
      [&] { return pair.job_progress() && pair.job_progress()->acked >= 10 && pair.sim().position[2] < cutting + 0.01; },
      60000, "the cut under way");
}

// A jog from where the machine stands to 5 mm beyond the negative end of
// its X travel, where the limit switch is.
inline ::testing::AssertionResult jog_past_the_x_end(DriverPair& pair) {
  const double beyond = -pair.sim().travel()[0] - 5;
  if (auto jogged = pair.machine().jog_step({beyond - pair.sim().position[0], 0, 0, 3000}); !jogged) {
    return refused("the jog", jogged.error());
  }
  return ::testing::AssertionSuccess();
}

// Whether a position is known and within `tolerance` of `expected` on
// every axis.
inline ::testing::AssertionResult near(const std::optional<machine::Axes>& actual, const machine::Axes& expected,
                                       double tolerance = 1e-9) {
  if (!actual) return ::testing::AssertionFailure() << "position unknown";
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!(std::abs((*actual)[axis] - expected[axis]) <= tolerance)) {
      return ::testing::AssertionFailure() << fmt::format("at {},{},{}; expected {},{},{}", (*actual)[0], (*actual)[1],
                                                          (*actual)[2], expected[0], expected[1], expected[2]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Starts a Z probe right after a zero: the driver refuses it while the new
// offset is unread, as a move in work coordinates is, so the pair steps
// until it is taken, `turns` steps at most.
inline std::expected<void, machine::CommandError> probe_once_offset_read(DriverPair& pair,
                                                                         const machine::ProbeRequest& probe,
                                                                         int turns) {
  std::expected<void, machine::CommandError> started = pair.machine().probe_z(probe);
  for (int turn = 0; !started && turn < turns; ++turn) {
    pair.step();
    started = pair.machine().probe_z(probe);
  }
  return started;
}

// A Z probe 60 mm down from where the machine stands finds the stock's top,
// with no error and no alarm on the way.
inline ::testing::AssertionResult probes_the_stock(DriverPair& pair) {
  machine::ProbeRequest probe;
  probe.travel = 60;
  probe.feed = 300;
  probe.retract = 2;
  if (auto started = pair.machine().probe_z(probe); !started) {
    return ::testing::AssertionFailure() << "probe refused: " << started.error().text();
  }
  if (auto ended =
          pair.run_until([&] { return pair.has_event<machine::event::ProbeResult>(); }, 60000, "the probe result");
      !ended) {
    return ended;
  }
  const auto result = pair.events_of<machine::event::ProbeResult>().front();
  if (!result.success || std::abs(result.position[2] - pair.sim().setup.stock_top) > 0.01 ||
      !pair.events_of<machine::event::Error>().empty() || !pair.events_of<machine::event::Alarm>().empty()) {
    return ::testing::AssertionFailure() << fmt::format("probe {} at Z {}, stock top {}\n", result.success,
                                                        result.position[2], pair.sim().setup.stock_top)
                                         << pair.report();
  }
  return ::testing::AssertionSuccess();
}

// Runs a job of `lines` relative lines that zigzag back to where they
// began: it must complete with every line acknowledged, the carriage back
// at its start.
inline ::testing::AssertionResult run_zigzag_job(DriverPair& pair, std::size_t lines) {
  std::string job = "G21 G91\nM3 S1000\n";
  for (std::size_t i = 0; i + 4 < lines; ++i) job += i % 2 ? "G1 X-0.2 Y-0.1 F3000\n" : "G1 X0.2 Y0.1 F3000\n";
  job += "M5\nG90\n";
  const Vec3 start = pair.sim().position;
  if (auto started = pair.start_job(job); !started) return started;
  const auto ended = [&] { return pair.has_event<machine::event::JobEnded>(); };
  if (auto done = pair.run_until(ended, 30 * 60 * 1000, "the job's end"); !done) return done;
  if (auto idle = pair.wait_idle(); !idle) return idle;
  const auto ends = pair.events_of<machine::event::JobEnded>();
  if (ends.size() != 1 || !ends.front().completed) {
    return ::testing::AssertionFailure() << "the job did not complete once\n" << pair.report();
  }
  if (!pair.job_progress() || pair.job_progress()->acked != lines) {
    return ::testing::AssertionFailure() << "not every line acknowledged\n" << pair.report();
  }
  return near(std::optional<machine::Axes>(pair.sim().position), start, 1e-6);
}

}  // namespace vemro::virt::testing
