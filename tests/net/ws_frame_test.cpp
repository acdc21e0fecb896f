/*
 * Pins the byte layout of WebSocket frames in both directions: write_frame is compared with
 * headers written out by hand, and parse_frame is fed both its output and hand-made bytes. Parsing
 * works on the caller's buffer. A whole frame is cut off its front, an incomplete one gives an
 * empty optional and leaves the bytes there for more to be appended, and a refused one gives an
 * error text in the language in force.
 */
#include "net/ws_frame.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/language_scope.hpp"

namespace vemro::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 4> kMaskKey = {0x37, 0xFA, 0x21, 0x3D};

TEST(WsWriteFrame, LengthInItsShortestForm) {
  struct Case {
    std::size_t size;
    bool masked;
    std::size_t header;
    Bytes start;  // the header's bytes before the payload (and key)
  };
  // Lengths up to 125 fit in the second byte; 126 there announces two length bytes and 127 eight,
  // most significant first. So 65536 is 0x10000 and ends in 1, 0, 0. Masking sets the top bit of
  // the second byte, turning 127 into 0xFF, and adds the four key bytes.
  const Case kCases[] = {
      {0, false, 2, {0x82, 0x00}},
      {125, false, 2, {0x82, 125}},
      {126, false, 4, {0x82, 126, 0x00, 126}},
      {65535, false, 4, {0x82, 126, 0xFF, 0xFF}},
      {65536, false, 10, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {65536, true, 14, {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0x37, 0xFA, 0x21, 0x3D}},
  };
  for (const auto& c : kCases) {
    const Bytes payload(c.size, 'x');
    const auto frame = ws::write_frame(WsOpcode::Binary, payload, c.masked ? std::optional(kMaskKey) : std::nullopt);
    ASSERT_EQ(frame.size(), c.header + c.size) << c.size;
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<long>(c.start.size())), c.start) << c.size;
  }
  EXPECT_EQ(ws::write_frame(WsOpcode::Close, {}, kMaskKey), (Bytes{0x88, 0x80, 0x37, 0xFA, 0x21, 0x3D}));
  EXPECT_EQ(ws::write_frame(WsOpcode::Pong, Bytes{'h', 'i'}, std::nullopt), (Bytes{0x8A, 0x02, 'h', 'i'}));
}

TEST(WsParseFrame, GivesBackWhatWasEncoded) {
  for (const std::size_t size : {0u, 5u, 125u, 126u, 70000u}) {
    Bytes payload(size);
    // The step of 7 makes neighbouring bytes differ, so a payload byte shifted or unmasked with
    // the wrong key byte would show.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    for (const bool masked : {false, true}) {
      Bytes buffer = ws::write_frame(WsOpcode::Text, payload, masked ? std::optional(kMaskKey) : std::nullopt);
      auto frame = ws::parse_frame(buffer);
      ASSERT_TRUE(frame.has_value() && frame->has_value()) << size;
      EXPECT_EQ(**frame, (WsFrame{true, WsOpcode::Text, payload})) << size;
      EXPECT_TRUE(buffer.empty());
    }
  }
}

TEST(WsParseFrame, WaitsForWholeFramesAndTakesOneAtATime) {
  Bytes one_byte = {0x81};
  EXPECT_EQ(ws::parse_frame(one_byte), std::nullopt);
  EXPECT_EQ(one_byte, Bytes{0x81});

  Bytes header_only = {0x01, 0x7E, 0x00};  // 16-bit length not complete yet
  EXPECT_EQ(ws::parse_frame(header_only), std::nullopt);
  Bytes payload_missing = {0x02, 0x05, 'a', 'b'};
  EXPECT_EQ(ws::parse_frame(payload_missing), std::nullopt);
  EXPECT_EQ(payload_missing, (Bytes{0x02, 0x05, 'a', 'b'}));

  // Two frames in one buffer: the first not final, then a ping.
  Bytes two = {0x01, 0x02, 'o', 'k', 0x89, 0x01, '!'};
  // 0x01 has the final bit clear, hence the false below. Only the first four bytes may go, since
  // the ping behind them belongs to the next call.
  auto first = ws::parse_frame(two);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, (WsFrame{false, WsOpcode::Text, {'o', 'k'}}));
  EXPECT_EQ(two, (Bytes{0x89, 0x01, '!'}));
  auto second = ws::parse_frame(two);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, (WsFrame{true, WsOpcode::Ping, {'!'}}));
  EXPECT_TRUE(two.empty());
  EXPECT_EQ(ws::parse_frame(two), std::nullopt);
}

TEST(WsParseFrame, Refusals) {
  const vemro::testing::LanguageScope english("en");
  Bytes unknown = {0x83, 0x00};
  EXPECT_EQ(ws::parse_frame(unknown), std::unexpected(std::string("WebSocket frame of unknown type")));
  EXPECT_EQ(unknown, (Bytes{0x83, 0x00}));

  // The 64-bit length alone decides, before any payload byte is there.
  Bytes too_large = {0x82, 127, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01};
  // The length here is 0x01000001, one more than the 16777216 that at_limit announces; that one is
  // accepted and merely waits for its payload.
  EXPECT_EQ(ws::parse_frame(too_large), std::unexpected(std::string("WebSocket frame too large")));
  EXPECT_EQ(too_large.size(), 10u);
  Bytes at_limit = {0x82, 127, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(ws::parse_frame(at_limit), std::nullopt);

  const vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(ws::parse_frame(too_large), std::unexpected(std::string("trame WebSocket trop grande")));
  EXPECT_EQ(ws::parse_frame(unknown), std::unexpected(std::string("trame WebSocket de type inconnu")));
}

}  // namespace
}  // namespace vemro::net
