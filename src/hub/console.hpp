#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The hub's console: the banner as plain lines, running messages as lines
// stamped with the UTC time of day. Every line is written whole under the
// output lock, so lines of different threads never mix; a closed or full
// output is ignored and never stops the hub.
namespace vemro::console {

// "[07:05:09 UTC] " followed by the text, for a time in whole seconds since
// 1970-01-01 UTC (a time before 1970 counts as 00:00:00).
std::string stamped(std::string_view text, std::int64_t unix_seconds);

// Whole seconds since 1970-01-01 UTC by the wall clock.
std::int64_t unix_seconds_now();

// One time-stamped line; a text that already begins with '[' carries its
// stamp and is written unchanged. Control characters are replaced.
void log_line(std::string_view text);

// The text and a line feed.
void plain_line(std::string_view text);

// The log callback handed to the main loop: log_line of each text.
void log_sink(std::string_view text);

// The text and a line feed on the error stream: start-up failures and the
// usage text.
void error_line(std::string_view text);

}  // namespace vemro::console
