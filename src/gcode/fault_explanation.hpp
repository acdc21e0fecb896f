#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/controller_kind.hpp"

namespace vemro::machine {

// The buttons that the clients' fault panel offers.
enum class RecoveryAction : uint8_t {
  Unlock = 0,
  Home = 1,
  SoftReset = 2,
  JogAway = 3,
  RetryProbe = 4,
  SwitchToSynchronous = 5,
};

// The name that the client protocol writes: "unlock", "home", "soft_reset",
// "jog_away", "retry_probe", "switch_to_synchronous".
std::string_view recovery_action_name(RecoveryAction action);
// The button label, in the language of the moment.
std::string_view recovery_action_label(RecoveryAction action);

// What the machine was doing when the fault came; only Job and Probing
// change an explanation.
enum class FaultContext : uint8_t { None = 0, Job = 1, Probing = 2, Homing = 3, Jogging = 4 };

// StartupLine: a startup line stored in the controller that moves the
// machine, named once the hub has read it.
enum class FaultKind : uint8_t { Alarm = 0, Error = 1, StartupLine = 2 };

// An alarm or error explained for the fault panel.
struct FaultExplanation {
  FaultKind kind = FaultKind::Alarm;
  uint8_t code = 0;
  std::string title;
  std::string cause;
  std::vector<std::string> steps;
  std::vector<RecoveryAction> actions;
  bool position_lost = false;

  bool operator==(const FaultExplanation&) const = default;
};

// Every text below is made in the language of the moment.
namespace diagnostics {

// The one-line explanation of "ALARM:<code>" as the controller of `kind`
// means it. Codes 10 to 18 are explained for grblHAL, which defines them,
// and 12 and 13 for FluidNC, which gives them meanings of its own.
std::string_view alarm_text(ControllerKind kind, uint8_t code);
// The one-line explanation of "error:<code>".
std::string_view error_text(uint8_t code);

FaultExplanation describe_alarm(ControllerKind kind, uint8_t code, FaultContext context);
FaultExplanation describe_error(uint8_t code, FaultContext context);
// A stored startup line that moves the machine, as the controller lists it
// ("$N0=G91G0X-2"), `index` its number: the controller runs it at every
// reset, a STOP's included.
FaultExplanation describe_startup_line(std::string_view line, uint8_t index);

}  // namespace diagnostics
}  // namespace vemro::machine
