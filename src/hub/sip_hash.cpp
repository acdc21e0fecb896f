/*
 * Computes a keyed 64-bit hash of a byte span: the key halves seed four words, the input is mixed
 * in as little-endian 8-byte words, and D closing rounds precede the final XOR.
 */
#include "hub/sip_hash.hpp"

#include <bit>

namespace vemro::hub {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  template <int Rounds>
  void compress(std::uint64_t word) {
    v3 ^= word;
    for (int i = 0; i < Rounds; ++i) round();
    v0 ^= word;
  }
};

std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

}  // namespace

template <int C, int D>
std::uint64_t sip_hash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) s.compress<C>(little_endian(bytes.subspan(at, 8)));
  // This word is compressed even when no bytes are left over, since its top byte holds the length
  // modulo 256: 10 bytes give one whole word, then bytes 8 and 9 under 0x0A.
  s.compress<C>(little_endian(bytes.subspan(whole)) | (std::uint64_t{bytes.size() & 0xFF} << 56));
  s.v2 ^= 0xFF;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The template's body is visible only here, so another pair of round counts needs its own
// instantiation.
template std::uint64_t sip_hash<1, 3>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);
template std::uint64_t sip_hash<2, 4>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);

}  // namespace vemro::hub
