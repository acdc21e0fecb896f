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
    if (state_ == 0) {
      // Plain data runs up to the next IAC in one piece.
      const void* iac = std::memchr(in.data() + i, kIac, in.size() - i);
      const std::size_t end = iac ? static_cast<std::size_t>(static_cast<const char*>(iac) - in.data())
                                  : in.size();
      out.append(in.data() + i, end - i);
      if (!iac) return;
      state_ = 1;
      i = end + 1;
      continue;
    }
    const auto byte = static_cast<unsigned char>(in[i++]);
    switch (state_) {
      case 1:
        if (byte >= kWill && byte <= kDont) {
          state_ = 2;
        } else if (byte == kSb) {
          state_ = 3;
          sub_bytes_ = 0;
        } else {
          state_ = 0;  // IAC IAC and stray commands are dropped too
        }
        break;
      case 2:
        state_ = 0;  // the option byte
        break;
      default:  // 3 and 4: inside a sub-negotiation
        if (byte == '\n') {
          state_ = 0;
          out.push_back('\n');
          break;
        }
        if (state_ == 4 && byte == kSe) {
          state_ = 0;
          break;
        }
        state_ = (state_ == 3 && byte == kIac) ? 4 : 3;
        if (++sub_bytes_ >= kMaxSubnegotiation) state_ = 0;
        break;
    }
  }
}

}  // namespace vemro::machine
