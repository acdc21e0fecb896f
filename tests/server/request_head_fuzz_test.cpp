// The request-head check over seeded random inputs: mutations of valid and
// odd requests, a bounded number of rounds, the same inputs on every run.
// (Where clang is present the same check also runs under libFuzzer.)

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "server/fuzz/request_head_check.hpp"
#include "server/head_fields.hpp"

namespace vemro::http_server {
namespace {

using testing::fields;

// Feeds seeded random bytes to fuzz::check_request_head and fails on the first non-empty message
// it returns. The seeds form a fixed pool, each a request text behind one leading byte. mutate
// edits a copy of one seed, sometimes splicing in part of another, and the test drives the rounds.
// One generator serves the whole loop, so what a late round tries depends on the draws before it.
std::vector<std::string> seeds() {
  return {
      std::string("\x07GET /hub/v1/info HTTP/1.1\r\nHost: hub\r\n\r\n"),
      std::string("\x01POST /hub/v1/call HTTP/1.1\r\nAuthorization: Bearer ABCD2345\r\nX-Vemro-Client: T%C3%A9l\r\n"
                  "X-Vemro-Device: %00h%C3%B4te\r\nContent-Length: +17\r\n\r\n{\"op\":\"jog_stop\"}"),
      std::string("\x03get\xC2\xA0/x banana\r\nno colon\r\n X : y \r\nContent-Length: 12abc\r\n"),
      "\x11GET / HTTP/1.1\r\n" + fields(101) + "\r\n",
      "\x02GET / HTTP/1.1\r\nX-Pad: " + std::string(16'400, 'a') + "\r\nX-Vemro-Lang: en\r\n\r\n",
      std::string("\x05PUT /hub/v1/profile HTTP/1.1\r\nContent-Length: 68157440\r\n\r\n"),
  };
}

// Pieces that make parsers stumble.
constexpr std::array<std::string_view, 12> kTokens = {"\r\n",     "\n",           ":",
                                                      " ",        "%00",          "%C3%A9",
                                                      "\xC3",     "\xE2\x80\x80", "Content-Length: ",
                                                      "68157441", "\r\n\r\n",     "X-Vemro-Device: "};

std::string mutate(std::string input, const std::vector<std::string>& pool, std::mt19937_64& random) {
  // A bound of 0 gives 0, since the modulo would otherwise divide by zero.
  auto pick = [&](std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(random() % bound); };
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits; ++i) {
    // The end of the input counts as a position too: insert and erase accept it, and resize can
    // then only keep or shorten the input.
    const std::size_t at = pick(input.size() + 1);
    switch (random() % 6) {
      case 0:
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 1: input.insert(at, 1, static_cast<char>(random())); break;
      case 2: input.insert(at, kTokens[pick(kTokens.size())]); break;
      case 3: input.erase(at, pick(64)); break;
      case 4: input.resize(at); break;
      default: {
        const std::string& other = pool[pick(pool.size())];
        const std::size_t from = pick(other.size());
        // With 10 bytes in the other seed and a start at 7, the length drawn is 0 to 3, so the
        // piece stays inside that seed.
        input.insert(at, other, from, pick(other.size() - from + 1));
      }
    }
  }
  return input;
}

TEST(RequestHeadFuzz, HoldsItsPropertiesOnRandomInput) {
  const std::vector<std::string> pool = seeds();
  std::mt19937_64 random(25);
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rounds = 0;
  for (; rounds < 20'000 && std::chrono::steady_clock::now() < stop; ++rounds) {
    // Rounds 0 to 5 take the six seeds unchanged; round 6 mutates seed 0, round 7 seed 1, and so
    // on.
    const std::string input =
        rounds < static_cast<int>(pool.size()) ? pool[rounds] : mutate(pool[rounds % pool.size()], pool, random);
    const std::string failure =
        fuzz::check_request_head(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ASSERT_EQ(failure, "") << "round " << rounds << ", input: " << ::testing::PrintToString(input.substr(0, 300));
  }
  // The 20 s limit can end the loop early, and this fails a run too slow to have tested much.
  EXPECT_GT(rounds, 1000);
}

}  // namespace
}  // namespace vemro::http_server
