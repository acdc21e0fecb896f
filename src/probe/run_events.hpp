#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "probe/touch_block.hpp"

// What the probing runs (touch block, grid, position check) take from the
// machine and ask of it. A run owns no thread and makes no call: its owner,
// holding the station, feeds it the machine's events in the order they
// came, and asks it after every command and every batch of events what to
// send next:
//
//   while (auto request = run.next(link.stop_count())) {
//     auto sent = request->kind == LinkRequest::Kind::SendLine ? link.send_line(request->line)
//                                                            : link.request_parameters();
//     if (sent) run.sent(); else run.refused(message_of(sent.error()));
//   }
//
// The STOP count is the link's count of emergency stops: a run notes it when
// it starts and, once it has changed, asks for nothing more.
namespace vemro::probe {

namespace run_event {

// The controller's probe report ("[PRB:x,y,z:1]"), in machine coordinates.
struct ProbeReport {
  Xyz position{};
  bool contact = false;
};
// The controller greeted again: it was reset.
struct ControllerReset {};
struct Alarm {
  std::uint8_t code = 0;
  std::string_view text;  // the alarm's explanation
};
// An "error:" answer to a line.
struct Error {
  std::uint8_t code = 0;
  std::string_view text;  // the error's explanation
};
// The connection was lost or the link closed.
struct ConnectionLost {};

}  // namespace run_event

using RunEvent = std::variant<run_event::ProbeReport, run_event::ControllerReset, run_event::Alarm, run_event::Error,
                              run_event::ConnectionLost>;

// One call a run wants made on the link.
struct LinkRequest {
  enum class Kind : std::uint8_t { SendLine, RequestParameters };
  Kind kind = Kind::SendLine;
  std::string_view line;  // SendLine: valid until the run is next called
};

// The phases of a probing run.
enum class ProbePhase : std::uint8_t { Ready, Running, Done, Failed };

// Why a run stopped, for the failure texts the touch-block and grid runs
// share. None for an event that does not end a run.
std::optional<std::string> interruption_text(const RunEvent& event);

// "probing interrupted: {}" with a link failure's text.
std::string interrupted_text(std::string_view reason);
// "probing interrupted: STOP requested".
std::string stop_text();
// "probing cancelled".
std::string cancelled_text();
// "tool position unknown: wait for the machine to respond".
std::string position_unknown_text();

}  // namespace vemro::probe
