/*
 * Writes console output one flushed line at a time. Running messages go through log_line, which
 * cleans and stamps them, while plain_line and error_line pass their text on as given; stdout and
 * stderr share a single mutex.
 */
#include "hub/console.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/control_text.hpp"

namespace vemro::console {

namespace {

std::mutex& output_mutex() {
  // Created on first use, which the language makes thread-safe, so even a line written during
  // static initialisation finds it ready.
  static std::mutex mutex;
  return mutex;
}

void write_line(std::FILE* stream, std::string_view line) {
  std::lock_guard lock(output_mutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  std::clearerr(stream);  // a failed write is forgotten: the next line tries again
}

}  // namespace

std::string stamped(std::string_view text, std::int64_t unix_seconds) {
  const std::int64_t of_day = unix_seconds < 0 ? 0 : unix_seconds % 86'400;
  // 25509 seconds give 25509 / 3600 = 7, 425 % 60 = 5 and 25509 % 60 = 9: "07:05:09".
  return fmt::format("[{:02}:{:02}:{:02} UTC] {}", of_day / 3600, of_day / 60 % 60, of_day % 60, text);
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void log_line(std::string_view text) {
  const std::string clean = base::replace_control_characters(text);
  if (!clean.empty() && clean.front() == '[') {
    write_line(stdout, clean);
  } else {
    write_line(stdout, stamped(clean, unix_seconds_now()));
  }
}

void plain_line(std::string_view text) { write_line(stdout, text); }

void log_sink(std::string_view text) { log_line(text); }

void error_line(std::string_view text) { write_line(stderr, text); }

}  // namespace vemro::console
