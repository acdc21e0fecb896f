#pragma once

#include <string>
#include <variant>

#include "machine/command_error.hpp"

namespace vemro::link {

// Why a call on a link did not give its operation's result.
struct LinkError {
  enum Kind : std::uint8_t {
    Refused = 0,        // the driver refused: `refusal`
    Cancelled = 1,      // an emergency stop came after the call was made
    Closed = 2,         // the link is closed or closing
    NotResponding = 3,  // no answer within the call's time limit
    Message = 4,        // `text`
    NoUsbPort = 5,
  };

  Kind kind = Closed;
  machine::CommandError refusal;  // Refused
  std::string text;               // Message

  static LinkError refused(machine::CommandError error) { return LinkError{Refused, std::move(error), {}}; }
  static LinkError with_text(std::string text) { return LinkError{Message, {}, std::move(text)}; }
  static LinkError of(Kind kind) { return LinkError{kind, {}, {}}; }

  // The error's text in the language of the moment.
  std::string message() const;
  // The same, taking the error's own text where it has one.
  std::string into_text() &&;

  bool operator==(const LinkError&) const = default;
};

}  // namespace vemro::link
