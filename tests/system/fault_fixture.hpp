#pragma once

// What the fault tests drive: a GRBL controller that the test serves on
// loopback (the simulated core, over a TCP socket or over a pseudo-terminal
// that stands in for the USB cable), which records every line it received
// and when it acknowledged it; and a paired device that talks to the hub
// program through its HTTP API.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/hub_process.hpp"
#include "hub/paired_device.hpp"
#include "hub/raw_client.hpp"
#include "virtual/cnc_sim.hpp"

namespace vemro::system {

using Clock = std::chrono::steady_clock;

// One line the controller received, with the moment it answered it.
struct ReceivedLine {
  std::string text;  // trimmed, without real-time bytes
  Clock::time_point received;
  std::optional<Clock::time_point> answered;  // its "ok" or "error:" went out
};

// A simulated GRBL controller (homing cycle off, so it starts idle) served
// to the hub. It keeps running when the hub goes, as a controller with
// power does: what it received is executed to the end.
class GrblPeer {
 public:
  enum class Wire {
    Tcp,     // listens on 127.0.0.1; the hub reaches it with --reseau
    Serial,  // a pseudo-terminal behind a fixed path; the hub opens it with --port
  };
  // `speed`: simulated milliseconds per real millisecond.
  GrblPeer(Wire wire, double speed);
  ~GrblPeer();
  GrblPeer(const GrblPeer&) = delete;
  GrblPeer& operator=(const GrblPeer&) = delete;

  // The hub's argument that reaches this controller ("--reseau", address
  // or "--port", path).
  std::vector<std::string> hub_arguments() const;

  // Serial: the cable comes out (the port's side reads fail, the path is
  // gone). Tcp: the controller closes the connection it serves.
  void unplug();
  // Serial: the cable goes back in: a new terminal behind the same path,
  // and the controller resets as a board does when its port opens.
  void plug();
  // The controller resets by itself (power glitch, watchdog): it drops what
  // it held and greets again.
  void reset();
  // The controller loses power for a moment: it starts afresh, greets, and
  // knows nothing of what it held (no alarm: it was not reset in a move).
  void power_cycle();

  // Every line received since the controller was made, in order.
  std::vector<ReceivedLine> lines() const;
  // Whether a byte 0x18 (reset) arrived, and when the first one did.
  std::optional<Clock::time_point> reset_byte_at() const;
  // Connections accepted (Tcp only).
  int connections() const;
  // Waits until `done` holds for the received lines (bounded: 20 s).
  bool wait_for_lines(const std::function<bool(const std::vector<ReceivedLine>&)>& done) const;
  // Runs the controller to rest and waits until it stands idle (bounded).
  bool wait_idle() const;

 private:
  void run();
  void serve(int fd);
  void take(std::string_view bytes, Clock::time_point now);
  void answer_lines(std::string_view output, Clock::time_point now);
  void open_terminal();
  void close_connection();

  const Wire wire_;
  const double speed_;
  std::filesystem::path folder_;
  std::filesystem::path port_path_;
  std::uint16_t tcp_port_ = 0;
  int listener_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  virt::CncSim sim_;
  int connection_ = -1;     // the socket served, or the terminal's machine side
  int terminal_port_ = -1;  // the port's side, kept open so that the terminal never hangs up
  std::string pending_;     // a line not yet ended
  std::size_t answered_ = 0;
  std::string answers_;  // output not yet split into lines
  std::vector<ReceivedLine> lines_;
  std::optional<Clock::time_point> reset_byte_at_;
  int connections_ = 0;
  bool unplug_ = false;  // asked of the serving thread
  bool stop_ = false;
  Clock::time_point last_advance_ = Clock::now();
  std::thread thread_;
};

// A paired device of a running hub, whose status answers must be good.
class Device : public hub::testing::PairedDevice {
 public:
  Device(const hub::testing::RunningHub& hub, std::string id) : PairedDevice(hub, std::move(id)) {}

  nlohmann::json status() const;
  // Polls the status until `done` holds, at most 20 s.
  nlohmann::json status_until(const std::function<bool(const nlohmann::json&)>& done) const;
  // The whole machine object (GET /hub/v1/view), without log entries.
  nlohmann::json view() const;
  // Polls the view until `done` holds, at most 20 s.
  nlohmann::json view_until(const std::function<bool(const nlohmann::json&)>& done) const;
  // Waits for an idle connected machine whose controller has been read.
  nlohmann::json wait_ready() const;
  // Queues the job and starts it with a confirmation asked on this device;
  // the queue's id.
  std::uint64_t run_job(const nlohmann::json& job) const;
};

// "G21 G90 G94", "G0 Z1", "G0 X0 Y0", then `moves` distinct lines
// "G1 X… Y… F600" of 0.5 mm each, then "G0 Z5": every line can be told
// apart in the controller's record.
std::string zigzag_job(int moves);

}  // namespace vemro::system
