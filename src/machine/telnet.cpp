/*
 * Passes received bytes through a small state machine that copies plain data and drops Telnet
 * commands, options and sub-negotiations. The state and the sub-negotiation count live in the
 * object, so bytes must be fed in the order they arrived.
 */
#include "machine/telnet.hpp"

#include <cstring>

namespace vemro::machine {

namespace {

constexpr unsigned char kIac = 255;
constexpr unsigned char kSb = 250;
constexpr unsigned char kSe = 240;
constexpr unsigned char kWill = 251;
constexpr unsigned char kDont = 254;

}  // namespace

void TelnetFilter::filter(std::string_view in, std::string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (state_ == State::Data) {
      // Plain data runs up to the next IAC in one piece.
      const void* iac = std::memchr(in.data() + i, kIac, in.size() - i);
      const std::size_t end = iac ? static_cast<std::size_t>(static_cast<const char*>(iac) - in.data()) : in.size();
      out.append(in.data() + i, end - i);
      if (!iac) return;
      state_ = State::Command;
      i = end + 1;
      continue;
    }
    // Outside Data, bytes are taken singly and dropped, apart from the line feed that ends a
    // sub-negotiation.
    const auto byte = static_cast<unsigned char>(in[i++]);
    switch (state_) {
      case State::Data: break;
      case State::Command:
        // 251 to 254 are WILL, WONT, DO and DONT, each followed by one option byte.
        if (byte >= kWill && byte <= kDont) {
          state_ = State::Option;
        } else if (byte == kSb) {
          state_ = State::Subnegotiation;
          sub_bytes_ = 0;
        } else {
          state_ = State::Data;  // IAC IAC and stray commands are dropped too
        }
        break;
      case State::Option:
        state_ = State::Data;  // the option byte
        break;
      case State::Subnegotiation:
      case State::SubnegotiationCommand:
        if (byte == '\n') {
          state_ = State::Data;
          out.push_back('\n');
          break;
        }
        if (state_ == State::SubnegotiationCommand && byte == kSe) {
          state_ = State::Data;
          break;
        }
        // Only an SE straight after an IAC closes the block. A second IAC returns to
        // Subnegotiation, so in IAC IAC SE the SE is content.
        state_ = state_ == State::Subnegotiation && byte == kIac ? State::SubnegotiationCommand : State::Subnegotiation;
        if (++sub_bytes_ >= kMaxSubnegotiation) state_ = State::Data;
        break;
    }
  }
}

}  // namespace vemro::machine
