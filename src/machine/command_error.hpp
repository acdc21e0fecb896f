#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "gcode/controller_kind.hpp"
#include "gcode/status_report.hpp"

namespace vemro::preflight {
struct PreflightReport;
}

namespace vemro::machine {

// Why a Machine refused a command. The text is made when the refusal is
// shown, in the language of that moment.
struct CommandError {
  enum Kind : std::uint8_t {
    JobRunning = 0,
    NoPausedJob = 1,
    NotIdle = 2,  // with the state
    Alarm = 3,
    Restarting = 4,
    ConfirmationMissing = 5,
    ConfirmationRequired = 6,
    InvalidValue = 7,
    EmptyJob = 8,
    Unsupported = 9,
    Text = 10,              // with its own text
    PreflightBlocked = 11,  // with the blocking findings of the job's dry run
    JobCheckOutdated = 12,  // the machine changed since the job was checked
    ControllerUnread = 13,  // the start-up queries are not all answered yet
    NoJob = 14,             // a job stop with no job loaded
    JogCancelUnderWay = 15,  // a jog while a jog cancel waits for the machine to stop
  };

  Kind kind = InvalidValue;
  GrblState state;  // NotIdle
  // Text: the refusal; PreflightBlocked: the first blocking finding;
  // InvalidValue: what is wrong with the value, when it is told.
  std::string message;
  std::size_t blocking = 0;  // PreflightBlocked: how many findings block
  // PreflightBlocked from a job start: the whole dry-run report.
  std::shared_ptr<const preflight::PreflightReport> report;

  CommandError() = default;
  explicit CommandError(Kind kind) : kind(kind) {}

  static CommandError not_idle(GrblState state) {
    CommandError error(NotIdle);
    error.state = state;
    return error;
  }
  static CommandError text_of(std::string message) {
    CommandError error(Text);
    error.message = std::move(message);
    return error;
  }
  // An invalid value and what is wrong with it.
  static CommandError invalid_value(std::string detail) {
    CommandError error(InvalidValue);
    error.message = std::move(detail);
    return error;
  }
  static CommandError preflight_blocked(std::size_t blocking, std::string first_message) {
    CommandError error(PreflightBlocked);
    error.blocking = blocking;
    error.message = std::move(first_message);
    return error;
  }
  // The refusal of a job whose dry run found blocking problems.
  static CommandError preflight_blocked(preflight::PreflightReport report);

  std::string text() const;

  bool operator==(const CommandError&) const = default;
};

// The refusal to home one axis alone, worded for the controller that
// answered.
std::string single_axis_homing_refusal(ControllerKind kind);

}  // namespace vemro::machine
