/*
 * Converts between raw bytes and WebSocket frames. The parser reads from the front of a buffer
 * that the caller keeps filling: it works out opcode, length and mask from the header, waits until
 * the whole frame is present, and only then copies the payload out and erases the frame's bytes.
 * The writer builds one complete frame from an opcode, a payload and an optional mask. Neither
 * keeps state between calls.
 */
#include "net/ws_frame.hpp"

#include "i18n/text.hpp"

namespace vemro::net::ws {

namespace {

// Values outside these six are refused before the cast, so the result never holds a number without
// an enumerator.
std::optional<WsOpcode> opcode_from_wire(std::uint8_t value) {
  switch (value) {
    case 0:
    case 1:
    case 2:
    case 8:
    case 9:
    case 10: return static_cast<WsOpcode>(value);
    default: return std::nullopt;
  }
}

std::uint64_t big_endian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

std::expected<std::optional<WsFrame>, std::string> parse_frame(std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < 2) return std::nullopt;
  const auto opcode = opcode_from_wire(buffer[0] & 0x0F);
  if (!opcode) {
    return std::unexpected(i18n::text_string("trame WebSocket de type inconnu", "WebSocket frame of unknown type"));
  }
  const bool fin = (buffer[0] & 0x80) != 0;
  const bool masked = (buffer[1] & 0x80) != 0;
  // Up to 125 this is the length itself; 126 and 127 announce a 2-byte or an 8-byte big-endian
  // length instead.
  std::uint64_t length = buffer[1] & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    header = 4;
    if (buffer.size() < header) return std::nullopt;
    length = big_endian(&buffer[2], 2);
  } else if (length == 127) {
    header = 10;
    if (buffer.size() < header) return std::nullopt;
    length = big_endian(&buffer[2], 8);
    // Only this form can exceed the limit, since two bytes reach at most 65535. The check must
    // precede the additions below, which a huge length could overflow.
    if (length > kFrameLimit) {
      return std::unexpected(i18n::text_string("trame WebSocket trop grande", "WebSocket frame too large"));
    }
  }
  const std::size_t payload_start = header + (masked ? 4 : 0);
  const std::size_t frame_size = payload_start + static_cast<std::size_t>(length);
  if (buffer.size() < frame_size) return std::nullopt;

  WsFrame frame{fin, *opcode,
                std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(payload_start),
                                          buffer.begin() + static_cast<std::ptrdiff_t>(frame_size))};
  if (masked) {
    // The key is the 4 bytes just before the payload. This pointer into the buffer must be used
    // before the erase below.
    const std::uint8_t* key = &buffer[header];
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
  }
  // Bytes after the frame move to the front, ready for the next call.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame_size));
  return frame;
}

std::vector<std::uint8_t> write_frame(WsOpcode opcode, std::span<const std::uint8_t> payload,
                                      std::optional<std::array<std::uint8_t, 4>> mask) {
  std::vector<std::uint8_t> frame;
  // 14 is the longest header: 2 fixed bytes, 8 of length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  const std::uint64_t length = payload.size();
  if (length <= 125) {
    frame.push_back(static_cast<std::uint8_t>(mask_bit | length));
  } else if (length <= 0xFFFF) {
    // A payload of 300 bytes takes this form and sends its length as 0x01, 0x2C.
    frame.push_back(mask_bit | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  } else {
    frame.push_back(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  if (!mask) {
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  }
  frame.insert(frame.end(), mask->begin(), mask->end());
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ (*mask)[i % 4]);
  return frame;
}

}  // namespace vemro::net::ws
