#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemro::machine {

// A question that a board asks its operator (grblHAL and Duet boards send
// it as "[BOX:" followed by a JSON object and "]").
struct MessageBox {
  std::uint64_t seq = 0;
  std::uint8_t mode = 0;
  std::string title;
  std::string message;

  // Reads {"seq", "mode", "title", "message"} ("seq" and "mode" required,
  // unknown keys ignored, a field given twice refused) or the same four
  // values as an array; none for anything else.
  static std::optional<MessageBox> parse(std::string_view json);

  bool operator==(const MessageBox&) const = default;
};

}  // namespace vemro::machine
