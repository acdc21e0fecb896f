#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "gcode/controller_kind.hpp"

namespace vemro::machine {

// The events a Machine queues for its owner. Each is its own record; the
// position of a record in MachineEvent is its number (0 to 17).
namespace event {

struct ControllerGreeted {
  std::string line;
  ControllerKind kind = ControllerKind::Grbl;
  // A Marlin or Smoothieware board that greets unasked has restarted by
  // itself and lost its position: the warning told on the console.
  std::optional<std::string> restart_warning = std::nullopt;
  // At the link's first greeting, what the board's build means for the
  // user (a Marlin board without its emergency parser): told on the
  // console too.
  std::optional<std::string> build_warning = std::nullopt;
  bool operator==(const ControllerGreeted&) const = default;
};
struct Alarm {
  std::string text;
  std::uint8_t code = 0;
  bool operator==(const Alarm&) const = default;
};
struct Error {
  std::string text;
  std::optional<std::string> line;  // the rejected line, when one was in flight
  bool job_line = false;
  std::uint32_t source_line = 0;
  std::uint8_t code = 0;
  bool board_abandoned_job = false;  // the board gave up the job's file, and the job ends
  bool operator==(const Error&) const = default;
};
struct ControllerMessage {
  std::string text;
  bool operator==(const ControllerMessage&) const = default;
};
struct JobStarted {
  std::uint64_t lines = 0;
  bool operator==(const JobStarted&) const = default;
};
struct JobEnded {
  bool completed = false;
  bool operator==(const JobEnded&) const = default;
};
struct ToolChangePause {
  std::optional<std::uint32_t> tool;
  std::optional<std::string> comment;
  bool operator==(const ToolChangePause&) const = default;
};
struct ProgramStopPause {
  bool optional = false;  // M1 rather than M0
  std::optional<std::string> comment;
  bool operator==(const ProgramStopPause&) const = default;
};
struct JobPaused {
  bool operator==(const JobPaused&) const = default;
};
struct Resuming {
  bool operator==(const Resuming&) const = default;
};
struct ProbeResult {
  std::array<double, 3> position{};
  bool success = false;
  bool operator==(const ProbeResult&) const = default;
};
struct Homed {
  bool operator==(const Homed&) const = default;
};
struct SettingsRead {
  bool operator==(const SettingsRead&) const = default;
};
struct SdFilesRead {
  bool operator==(const SdFilesRead&) const = default;
};
struct SettingEnumerationRead {
  bool operator==(const SettingEnumerationRead&) const = default;
};
struct LinkSilent {
  bool operator==(const LinkSilent&) const = default;
};
struct LinkBack {
  bool operator==(const LinkBack&) const = default;
};
// A startup line of the controller that moves the machine, as listed
// ("$N0=G91G0X-2"), with its number and the warning told on the console.
struct StartupLineMoves {
  std::string line;
  std::uint8_t index = 0;
  std::string text;
  bool operator==(const StartupLineMoves&) const = default;
};

}  // namespace event

using MachineEvent =
    std::variant<event::ControllerGreeted, event::Alarm, event::Error, event::ControllerMessage, event::JobStarted,
                 event::JobEnded, event::ToolChangePause, event::ProgramStopPause, event::JobPaused, event::Resuming,
                 event::ProbeResult, event::Homed, event::SettingsRead, event::SdFilesRead,
                 event::SettingEnumerationRead, event::LinkSilent, event::LinkBack, event::StartupLineMoves>;

// The event's number, 0 to 17.
inline std::uint8_t event_number(const MachineEvent& event) { return static_cast<std::uint8_t>(event.index()); }

}  // namespace vemro::machine
