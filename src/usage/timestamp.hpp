#pragma once

#include <cstdint>
#include <string>

// UTC time texts of the journal, the counters and the settings backups.
namespace vemro::usage {

// YYYY-MM-DDTHH:MM:SS.mmmZ for `ms` milliseconds since 1970-01-01 00:00
// UTC, on the proleptic Gregorian calendar (a year past 9999 keeps all its
// digits).
std::string format_utc_timestamp(std::uint64_t ms);

// Milliseconds since 1970 on the wall clock, the fraction dropped; 0 for a
// clock set before 1970.
std::uint64_t now_unix_ms();

// Today's UTC date, YYYY-MM-DD: the first ten characters of the time text
// of now.
std::string today_text();

}  // namespace vemro::usage
