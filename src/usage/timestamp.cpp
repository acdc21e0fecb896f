/*
 * Turns a count of milliseconds since 1970 into UTC date and time text with integer arithmetic
 * alone. The day count goes through civil_from_days and the rest of the day is split by division;
 * today_text cuts its date from the same text.
 */
#include "usage/timestamp.hpp"

#include <chrono>

#include <fmt/format.h>

namespace vemro::usage {
namespace {

struct CivilDate {
  std::uint64_t year;
  unsigned month;
  unsigned day;
};

// The date `days` days after 1970-01-01: counted from 0000-03-01 in eras
// of 400 years, years starting in March so that the leap day ends a year.
CivilDate civil_from_days(std::uint64_t days) {
  // Day 0 gives z = 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year 306 and
  // march_month 10, hence 1970-01-01.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t day_of_era = z - era * 146097;
  // The corrections take out the leap days before dividing by 365; without the last one, day
  // 146096 of an era would fall in year 400 instead of 399.
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t march_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * march_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(march_month < 10 ? march_month + 3 : march_month - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string format_utc_timestamp(std::uint64_t ms) {
  const CivilDate date = civil_from_days(ms / 86400000);
  const std::uint64_t seconds = (ms / 1000) % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, seconds / 3600,
                     seconds % 3600 / 60, seconds % 60, ms % 1000);
}

std::uint64_t now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string today_text() { return format_utc_timestamp(now_unix_ms()).substr(0, 10); }

}  // namespace vemro::usage
