#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// FluidNC's WebSocket channel, as its web server runs it (path "/", the
// "arduino" subprotocol). Once a client's upgrade is answered, the board
// sends a text frame "currentID:0" with no line end and a "PING:" keepalive
// text frame, neither of them a line of the controller; what the controller
// writes goes out in binary frames; and the board pushes a status report
// every 200 ms of its own, unasked, with a keepalive now and then. Bytes in,
// bytes out: whoever serves it owns the socket and the controller.
namespace vemro::virt {

class CncSim;

class FluidNcWebSocket {
 public:
  static constexpr double kStatusPeriodMs = 200;
  static constexpr double kPingPeriodMs = 10'000;
  // The keepalive's text frame.
  static constexpr std::string_view kPing = "PING:60000:60000";

  explicit FluidNcWebSocket(double ping_period_ms = kPingPeriodMs) : ping_period_ms_(ping_period_ms) {}

  // What a client's bytes bring.
  struct Received {
    std::string reply;      // to send back at once: the upgrade's answer and first frames, pongs, a close
    std::string for_board;  // the bytes its data frames carry, for the controller
    bool closed = false;    // closed by the client, or not a WebSocket: end the connection after `reply`
  };
  // Takes the client's bytes at the board's time `now_ms` (milliseconds).
  Received receive(std::string_view bytes, double now_ms);

  // Asks `core` for a status report, as a "?" would, when one is due at
  // `now_ms`; nothing before the upgrade.
  void push_status(CncSim& core, double now_ms);

  // What the controller wrote, in one binary frame, and a keepalive when
  // one is due at `now_ms`; nothing before the upgrade.
  std::string send(std::string_view output, double now_ms);

  bool open() const { return open_; }

 private:
  std::string upgrade(std::string_view request, double now_ms, bool& refused);

  double ping_period_ms_;
  std::string request_;                // the upgrade request, until whole
  std::vector<std::uint8_t> pending_;  // frames not yet whole
  bool open_ = false;
  bool closed_ = false;
  double next_status_ms_ = 0;
  double next_ping_ms_ = 0;
};

}  // namespace vemro::virt
