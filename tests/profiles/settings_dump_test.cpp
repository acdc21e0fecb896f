/*
 * Checks the reading of a settings dump: parse_line takes one $number=value line or gives nothing,
 * and parse_dump gathers the accepted lines into a map, passing over blank lines and replies such
 * as ok.
 */
#include "profiles/settings_dump.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace vemro::grbl_settings {
namespace {

TEST(SettingsDump, ReadsOneSettingLine) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::uint32_t, std::string>> expected;
  };
  // 32 characters is the longest value accepted, so these two sit on either side of the limit.
  const std::string value33(33, '1');
  const std::string value32(32, '1');
  // A value stays as written, so 0010.50 keeps its zeros, but it must be a finite decimal number.
  // A comment after the value is cut off, spaces outside ASCII are trimmed too, and the setting
  // number has to fit 32 bits.
  const Case kCases[] = {
      {"$110 = 500.0 ; max rate X", {{110, "500.0"}}},
      {"$10=1(report)", {{10, "1"}}},
      {"(comment) $10=1", std::nullopt},
      {"$+5=1", {{5, "1"}}},
      {"$-5=1", std::nullopt},
      {"$x=1", std::nullopt},
      {"$N0=G21", std::nullopt},
      {"$=1", std::nullopt},
      {"$+=1", std::nullopt},
      {"$10=", std::nullopt},
      {"$4294967295=1", {{4294967295u, "1"}}},
      {"$4294967296=1", std::nullopt},
      {"$$", std::nullopt},
      {"$H", std::nullopt},
      {"ok", std::nullopt},
      {"", std::nullopt},
      {"x$10=1", std::nullopt},
      {"$1=" + value32, {{1, value32}}},
      {"$1=" + value33, std::nullopt},
      {"$1=abc", std::nullopt},
      {"$1=inf", std::nullopt},
      {"$1=NaN", std::nullopt},
      {"$1=1e3", {{1, "1e3"}}},
      {"$1=1e400", std::nullopt},  // not finite once read
      {"$1=.5", {{1, ".5"}}},
      {"$1=-2.", {{1, "-2."}}},
      {"$1=.", std::nullopt},
      {"$1=1e", std::nullopt},
      {"$1=0x10", std::nullopt},
      {"$1=1 2", std::nullopt},
      {"\xC2\xA0$ 12 =\t0010.50\xE2\x80\x83", {{12, "0010.50"}}},
  };
  for (const auto& c : kCases) EXPECT_EQ(parse_line(c.line), c.expected) << c.line;
}

TEST(SettingsDump, LastOccurrenceWinsWhateverTheLineEnds) {
  const SettingsMap expected = {{0, "10"}, {100, "81"}, {110, "5000.000"}};
  // The last line has no line end here and still counts: its 81 replaces the 80 read earlier.
  const auto lf = parse_dump("$0=10\n$100=80\nok\n[MSG:x]\n\n$110=5000.000\n$100=81");
  const auto crlf = parse_dump("$0=10\r\n$100=80\r\nok\r\n[MSG:x]\r\n\r\n$110=5000.000\r\n$100=81\r\n");
  EXPECT_EQ(lf, expected);
  EXPECT_EQ(crlf, expected);
  EXPECT_TRUE(parse_dump("").empty());
}

}  // namespace
}  // namespace vemro::grbl_settings
