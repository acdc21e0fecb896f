#include "json/string_scan.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemro::json::detail {
namespace {

// Every path this build has, the portable one always among them.
struct RunPath {
  const char* name;
  std::size_t (*scan)(const unsigned char*, const unsigned char*, unsigned char*);
  std::size_t (*copy)(const unsigned char*, const unsigned char*, unsigned char*);
};

const std::vector<RunPath>& run_paths() {
  static const std::vector<RunPath> paths = {
    {"words", plain_run_words<false>, plain_run_words<true>},
#if defined(__SSE2__)
    {"sse2", plain_run_sse2<false>, plain_run_sse2<true>},
#endif
  };
  return paths;
}

struct QuotePath {
  const char* name;
  const unsigned char* (*find)(const unsigned char*, const unsigned char*);
};

const std::vector<QuotePath>& quote_paths() {
  static const std::vector<QuotePath> paths = {
    {"memchr", closing_quote_memchr},
#if defined(__SSE2__)
    {"sse2", closing_quote_sse2},
#endif
  };
  return paths;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Plain filler whose bytes differ, so that a copy from the wrong place shows.
std::string filler(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('#' + (i * 7) % 57);  // '#' to '['
  return s;
}

// The run ends at the first byte that is not plain, wherever it stands
// against the steps, and at the end of the text (long and short tails);
// what is copied is the run, byte for byte.
TEST(JsonStringScan, RunEndsAtTheFirstSpecialByteOnEveryPath) {
  const unsigned char specials[] = {'"', '\\', 0x00, 0x09, 0x1f, 0x80, 0xc3, 0xe2, 0xf0, 0xff};
  for (const RunPath& path : run_paths()) {
    for (std::size_t at = 0; at < 70; ++at) {
      for (const std::size_t after : {0, 1, 7, 15, 16, 31, 32, 40}) {
        for (const unsigned char special : specials) {
          std::string text = filler(at) + static_cast<char>(special) + filler(after);
          std::vector<unsigned char> out(text.size() + kRunSlack, 0);
          const auto* p = bytes(text);
          EXPECT_EQ(path.scan(p, p + text.size(), nullptr), at) << path.name << " at " << at << " byte " << +special;
          ASSERT_EQ(path.copy(p, p + text.size(), out.data()), at) << path.name << " at " << at;
          EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(at)), text.substr(0, at))
              << path.name << " at " << at;
        }
      }
      const std::string plain = filler(at);
      std::vector<unsigned char> out(at + kRunSlack);
      const auto* p = bytes(plain);
      EXPECT_EQ(path.scan(p, p + at, nullptr), at) << path.name << " plain " << at;
      EXPECT_EQ(path.copy(p, p + at, out.data()), at) << path.name << " plain " << at;
      EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(at)), plain);
    }
  }
}

// The closing quote is the first one after an even run of backslashes.
TEST(JsonStringScan, ClosingQuoteSkipsEscapedQuotesOnEveryPath) {
  struct Case {
    std::string before;  // what stands between the filler and a quote
    bool closed;         // whether that quote closes the string
  };
  const Case cases[] = {
      {"", true},        {R"(\")", true}, {R"(\\)", true},   {R"(\\\")", true},
      {R"(\"\")", true}, {"\\", false},   {R"(\\\)", false},
  };
  for (const QuotePath& path : quote_paths()) {
    for (std::size_t at = 0; at < 70; ++at) {
      for (const Case& c : cases) {
        for (const std::size_t after : {0, 5, 20, 40}) {
          const std::string text = filler(at) + c.before + "\"" + filler(after);
          const auto* p = bytes(text);
          const auto* end = p + text.size();
          const auto* expected = c.closed ? p + at + c.before.size() : end;
          EXPECT_EQ(path.find(p, end), expected) << path.name << " at " << at << " after " << c.before;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vemro::json::detail
