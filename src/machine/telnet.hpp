#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vemro::machine {

// Removes Telnet negotiation from received bytes. A network controller
// negotiates (IAC WILL ECHO, sub-negotiations…) inside its data stream; the
// driver answers nothing and only drops those bytes. The state carries over
// from one call to the next, so a sequence split between two reads is still
// removed whole.
//
// A serial board never negotiates, but its boot noise may hold the bytes
// IAC SB by chance. A sub-negotiation therefore ends at the next line feed
// (which is passed on) or after 64 bytes, so that noise can never swallow
// every later reply.
class TelnetFilter {
 public:
  static constexpr std::size_t kMaxSubnegotiation = 64;

  // Appends to `out` the bytes of `in` that are data.
  void filter(std::string_view in, std::string& out);

  enum class State : std::uint8_t {
    Data,
    Command,                // after IAC
    Option,                 // the option byte of WILL, WONT, DO or DONT is due
    Subnegotiation,         // inside IAC SB ... IAC SE
    SubnegotiationCommand,  // IAC inside a sub-negotiation
  };
  State state() const { return state_; }

 private:
  State state_ = State::Data;
  std::size_t sub_bytes_ = 0;
};

}  // namespace vemro::machine
