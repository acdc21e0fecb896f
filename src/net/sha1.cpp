/*
 * Computes a SHA-1 digest in one call. Whole 64-byte blocks are hashed straight from the input,
 * then the remaining bytes are copied to a local buffer, padded and hashed the same way. Each
 * block updates the five chaining words in State, so blocks must go through in message order; the
 * words are written out big-endian at the end.
 */
#include "net/sha1.hpp"

#include <bit>

namespace vemro::net::sha1 {

namespace {

// A fresh State holds the standard's initial values, so each message needs its own.
struct State {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

  void block(const std::uint8_t* data) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      w[t] = std::uint32_t{data[4 * t]} << 24 | std::uint32_t{data[4 * t + 1]} << 16 |
             std::uint32_t{data[4 * t + 2]} << 8 | std::uint32_t{data[4 * t + 3]};
    }
    // Each further word is built from four earlier ones, so the schedule must be filled in
    // ascending order.
    for (int t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      std::uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t temp = std::rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = temp;
    }
    // Adding to the former words, modulo 2^32, chains this block to those before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
};

}  // namespace

std::array<std::uint8_t, 20> digest(std::string_view bytes) {
  State state;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The division rounds down: 130 bytes give 128 here and leave 2 for the tail.
  std::size_t whole = bytes.size() / 64 * 64;
  for (std::size_t i = 0; i < whole; i += 64) state.block(data + i);

  // The tail, the 0x80 marker, zeros, and the length in bits (big-endian)
  // fill one or two last blocks.
  std::uint8_t tail[128] = {};
  const std::size_t rest = bytes.size() - whole;
  for (std::size_t i = 0; i < rest; ++i) tail[i] = data[whole + i];
  tail[rest] = 0x80;
  // The marker and the 8-byte length must fit after the tail: 55 leftover bytes need exactly 64,
  // while 56 need 65 and so take a second block.
  const std::size_t tail_size = rest + 1 + 8 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t i = 0; i < tail_size; i += 64) state.block(tail + i);

  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state.h[i] >> (24 - 8 * j));
  }
  return out;
}

}  // namespace vemro::net::sha1
