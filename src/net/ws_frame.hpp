#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vemro::net {

enum class WsOpcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

struct WsFrame {
  bool fin = true;
  WsOpcode opcode = WsOpcode::Binary;
  std::vector<std::uint8_t> payload;  // already unmasked
  bool operator==(const WsFrame&) const = default;
};

namespace ws {

// Largest payload accepted in a received frame.
inline constexpr std::size_t kFrameLimit = 16'777'216;

// Takes the first complete frame off the front of `buffer`. Nothing yet
// (absent) while the frame is incomplete, the buffer left untouched. An
// unknown opcode, or a declared length above the limit (refused as soon as
// the length is there, before any payload), gives a text for people and
// leaves the buffer as it was. Fragment and control-frame rules are not
// enforced, and masked frames are accepted.
std::expected<std::optional<WsFrame>, std::string> parse_frame(std::vector<std::uint8_t>& buffer);

// One final frame, length in its shortest form, masked when a key is given.
std::vector<std::uint8_t> write_frame(WsOpcode opcode, std::span<const std::uint8_t> payload,
                                      std::optional<std::array<std::uint8_t, 4>> mask);

}  // namespace ws
}  // namespace vemro::net
