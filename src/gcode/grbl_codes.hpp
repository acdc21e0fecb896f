#pragma once

#include <cstdint>
#include <string>

#include "gcode/controller_kind.hpp"

// The numbers that GRBL-family controllers answer after "error:" and
// "ALARM:", named once for the simulated controller that sends them and for
// the explanations that read them. Codes 10 to 18 of the alarms are
// grblHAL's, and FluidNC gives 12 and 13 meanings of its own
// (FluidNcAlarm); 60 to 63 are those the translators of other boards use.
namespace vemro::machine {

enum class GrblError : std::uint8_t {
  ExpectedCommandLetter = 1,
  BadNumber = 2,
  UnknownDollarCommand = 3,
  NegativeValue = 4,
  HomingDisabled = 5,
  StepPulseTooShort = 6,
  SettingsReadFailed = 7,
  NotIdle = 8,
  GcodeLocked = 9,
  SoftLimitsWithoutHoming = 10,
  LineTooLong = 11,
  StepRateTooHigh = 12,
  DoorOpen = 13,
  StartupLineTooLong = 14,
  JogBeyondTravel = 15,
  InvalidJog = 16,
  LaserWithoutPwm = 17,
  UnsupportedCommand = 20,
  ModalGroupConflict = 21,
  FeedRateUndefined = 22,
  NotAnInteger = 23,
  AxisWordsConflict = 24,
  RepeatedWord = 25,
  NoAxisWords = 26,
  InvalidLineNumber = 27,
  ValueMissing = 28,
  UnsupportedWorkSystem = 29,
  G53NeedsG0OrG1 = 30,
  UnusedAxisWords = 31,
  ArcWithoutPlaneAxis = 32,
  InvalidTarget = 33,
  InvalidArcRadius = 34,
  ArcWithoutOffset = 35,
  UnusedValueWords = 36,
  DynamicOffsetNotOnZ = 37,
  ValueTooLarge = 38,
  // FluidNC's: its numbered settings are read-only views of its
  // configuration file.
  ReadOnlySetting = 162,
};

enum class GrblAlarm : std::uint8_t {
  HardLimit = 1,
  SoftLimit = 2,
  ResetDuringMotion = 3,
  ProbeAlreadyInContact = 4,
  ProbeNoContact = 5,
  HomingReset = 6,
  HomingDoorOpen = 7,
  HomingPullOffFailed = 8,
  HomingSwitchNotFound = 9,
  EmergencyStop = 10,
  HomingRequired = 11,
  LimitEngaged = 12,
  ProbeProtection = 13,
  SpindleAtSpeedTimeout = 14,
  HomingSecondSwitchNotFound = 15,
  SelfTestFailed = 16,
  MotorFault = 17,
  HomingConfiguration = 18,
  MarlinHalted = 60,
  MarlinStopped = 61,
  SmoothiewareHalted = 62,
  DuetEmergencyStop = 63,
};

// FluidNC's alarms where its numbers differ from grblHAL's.
enum class FluidNcAlarm : std::uint8_t {
  HomingAmbiguousSwitch = 12,  // a homing that found a switch it could not tell
  HardStop = 13,               // a fault pin: steppers off, every axis unhomed
};

constexpr std::uint8_t code_of(GrblError error) { return static_cast<std::uint8_t>(error); }
constexpr std::uint8_t code_of(GrblAlarm alarm) { return static_cast<std::uint8_t>(alarm); }
constexpr std::uint8_t code_of(FluidNcAlarm alarm) { return static_cast<std::uint8_t>(alarm); }

// The reply lines: "error:20", "ALARM:2".
inline std::string error_line(GrblError error) { return "error:" + std::to_string(code_of(error)); }
inline std::string alarm_line(std::uint8_t code) { return "ALARM:" + std::to_string(code); }
inline std::string alarm_line(GrblAlarm alarm) { return alarm_line(code_of(alarm)); }

// The alarms after which the controller no longer knows where it is.
constexpr bool loses_position(GrblAlarm alarm) {
  switch (alarm) {
    case GrblAlarm::HardLimit:
    case GrblAlarm::ResetDuringMotion:
    case GrblAlarm::HomingReset:
    case GrblAlarm::HomingDoorOpen:
    case GrblAlarm::HomingPullOffFailed:
    case GrblAlarm::HomingSwitchNotFound:
    case GrblAlarm::MarlinHalted:
    case GrblAlarm::SmoothiewareHalted:
    case GrblAlarm::DuetEmergencyStop: return true;
    default: return false;
  }
}

// The same for an alarm number as the controller of `kind` means it.
constexpr bool loses_position(ControllerKind kind, std::uint8_t code) {
  if (kind == ControllerKind::FluidNc &&
      (code == code_of(FluidNcAlarm::HomingAmbiguousSwitch) || code == code_of(FluidNcAlarm::HardStop))) {
    return true;
  }
  return loses_position(static_cast<GrblAlarm>(code));
}

}  // namespace vemro::machine
