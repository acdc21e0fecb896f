/*
 * Checks the SHA-1 digest and the Base64 encoder against known results. Digests are turned into
 * hexadecimal text first, so that a mismatch can be read and compared with published values.
 */
#include "net/sha1.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/base64.hpp"

namespace vemro::net {
namespace {

// Writes the high half of each byte first, so the byte 0xda becomes "da".
std::string hex(const std::array<std::uint8_t, 20>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// The published vectors, and the lengths where the padding needs one more
// block (55, 56 and 64 bytes).
TEST(Sha1, PublishedVectors) {
  struct Case {
    std::string message;
    std::string_view digest;
  };
  // Padding adds at least 9 bytes: 55 + 9 = 64 just fills one block, 56 + 9 = 65 needs a second,
  // and 64 is already a full block. The million-byte message runs through many blocks.
  const Case kCases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : kCases) EXPECT_EQ(hex(sha1::digest(c.message)), c.digest) << c.message.size();
}

TEST(Base64, PublishedVectors) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // One leftover byte gives two padding signs and two give one. The last case yields the values 62
  // and 63, the plus and slash of the standard alphabet.
  constexpr Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& c : kCases) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(base64::encode(bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace vemro::net
