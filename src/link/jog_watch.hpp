#pragma once

#include <cstdint>

#include "gcode/status_report.hpp"

namespace vemro::link {

// The watch over a continuous jog: the client renews it with heartbeats
// while the key is held; when they stop for longer than the limit, the jog
// must be cancelled, since the key may have been released on a client that
// lost its connection.
class JogWatch {
 public:
  enum class State : std::uint8_t { Idle, Watching, Seen };

  void start(std::uint64_t now_ms) {
    started_ms_ = now_ms;
    state_ = State::Watching;
  }
  void stop() { state_ = State::Idle; }
  bool active() const { return state_ != State::Idle; }
  State state() const { return state_; }

  // One turn, with the controller's reported state: true when the
  // heartbeat was lost and the jog must be cancelled (the watch then
  // stops). A jog that the controller ended by itself, or an alarm, ends
  // the watch without a cancel.
  bool heartbeat_lost(machine::GrblState::Kind controller, std::uint64_t now_ms, std::uint64_t heartbeat_ms,
                      std::uint64_t limit_ms) {
    if (state_ == State::Idle) return false;
    if (controller == machine::GrblState::Jog) {
      state_ = State::Seen;
    } else if (controller == machine::GrblState::Alarm || state_ == State::Seen) {
      state_ = State::Idle;
      return false;
    }
    const std::uint64_t since = heartbeat_ms > started_ms_ ? heartbeat_ms : started_ms_;
    if (now_ms <= since || now_ms - since <= limit_ms) return false;
    state_ = State::Idle;
    return true;
  }

 private:
  State state_ = State::Idle;
  std::uint64_t started_ms_ = 0;
};

}  // namespace vemro::link
