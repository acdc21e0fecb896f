/*
 * Checks the conversion of Unix milliseconds to UTC text at calendar edges, and that today's date
 * agrees with the clock.
 */
#include "usage/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace vemro::usage {
namespace {

TEST(FormatUtcTimestamp, CalendarAndClockFields) {
  struct Case {
    std::uint64_t ms;
    std::string_view text;
  };
  // The remainder 45296789 is 12 h (43200000), 34 min (2040000) and 56789 ms, hence 12:34:56.789.
  // Past 9999 the year simply grows to five digits.
  constexpr Case kCases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {86400000 - 1, "1970-01-01T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},  // a leap day of a 400-year
      {1709164800000 + 45296789, "2024-02-29T12:34:56.789Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z"},  // 2100 has no 29 February
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : kCases) EXPECT_EQ(format_utc_timestamp(c.ms), c.text) << c.ms;
}

TEST(TodayText, IsTheDateOfNow) {
  // The date is taken on both sides of the call, so a midnight passing in between does not fail
  // the test.
  const std::string before = format_utc_timestamp(now_unix_ms()).substr(0, 10);
  const std::string today = today_text();
  const std::string after = format_utc_timestamp(now_unix_ms()).substr(0, 10);
  EXPECT_TRUE(today == before || today == after) << today;
  EXPECT_GT(now_unix_ms(), 1700000000000u);
}

}  // namespace
}  // namespace vemro::usage
