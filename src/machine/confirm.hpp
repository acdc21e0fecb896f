#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "machine/command_error.hpp"

namespace vemro::machine {

class Machine;

// What a one-time confirmation allows.
enum class ConfirmAction : std::uint8_t {
  StartJob = 0,  // starting a job, or a file of the controller's card
  ResumeJob = 1,
  SpindleOn = 2,        // the spindle command
  SpindleCommand = 3,   // a console line that starts the spindle, or "~"
  ResetController = 4,  // erasing controller data
  Probing = 5,
};

// One confirmation waiting to be used.
struct Confirmation {
  std::uint64_t token = 0;
  ConfirmAction action = ConfirmAction::StartJob;
  std::uint64_t issued_at = 0;  // ms, on the Machine's clock
  bool operator==(const Confirmation&) const = default;
};

// What issuing a confirmation gives the user: the question to confirm, and
// the token that the confirmed command presents.
struct ConfirmationPrompt {
  std::string prompt;
  std::uint64_t token = 0;
  ConfirmAction action = ConfirmAction::StartJob;
  bool operator==(const ConfirmationPrompt&) const = default;
};

// The confirmations of one Machine. A token holds the Machine's instance
// number in its high half and a counter in its low half, so that a token of
// a closed link is never taken by the next one.
struct Confirmations {
  std::uint64_t instance_number = 0;
  std::uint64_t counter = 0;
  std::vector<Confirmation> pending;  // in issue order
};

}  // namespace vemro::machine

namespace vemro::confirm {

// How long a confirmation stays valid.
inline constexpr std::uint64_t kValidityMs = 120000;

// The question for an action, in the language of the moment.
std::string prompt_text(machine::ConfirmAction action);

// Issues a new token for `action`, dropping the entries that have expired.
machine::ConfirmationPrompt issue(machine::Confirmations& confirmations, machine::ConfirmAction action,
                                  std::uint64_t now_ms);

// Uses up the token presented with `presented`: it is accepted only when it
// was issued for `expected` at most kValidityMs before. An entry found under
// the presented action is removed even when refused, so a token serves once.
// The refusal is ConfirmationMissing; the Machine writes its notice.
std::expected<void, machine::CommandError> take(machine::Confirmations& confirmations, std::uint64_t token,
                                                machine::ConfirmAction presented, machine::ConfirmAction expected,
                                                std::uint64_t now_ms);

// The same on a Machine's confirmations, at its clock; a refusal leaves the
// warning notice "command refused: confirmation missing, expired or already
// used" in the Machine.
std::expected<void, machine::CommandError> consume(machine::Machine& machine, std::uint64_t token,
                                                   machine::ConfirmAction presented, machine::ConfirmAction expected);

}  // namespace vemro::confirm
