/*
 * Decides from successive status reports whether unanswered lines are lost, keeping a start time
 * and the last traffic count between calls. The first quiet report only starts the clock; later
 * ones compare the elapsed time with an allowance that own_wait_ms builds up over the queue. Lines
 * are thus given up after two or more reports with unchanged traffic.
 */
#include "machine/answer_watch.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"

namespace vemro::machine {

std::size_t AnswerWatch::report(std::uint64_t now, GrblState::Kind state, std::uint64_t traffic,
                                const std::deque<InFlightLine>& in_flight) {
  const bool still = (state == GrblState::Idle || state == GrblState::Alarm) && !in_flight.empty();
  if (!still || traffic != traffic_ || !still_since_) {
    traffic_ = traffic;
    still_since_ = still ? std::optional(now) : std::nullopt;
    return 0;
  }
  // The waits add up over the queue: "G4 P1.5" and "M3" in flight give 2000 + 1500 + 30000 = 33500
  // ms.
  std::uint64_t limit = kStillLimit;
  for (const InFlightLine& line : in_flight) {
    const auto wait = own_wait_ms(line.text);
    if (!wait) return 0;
    limit += *wait;
  }
  // The first test keeps the unsigned subtraction from wrapping when the clock reads earlier than
  // the start.
  if (now <= *still_since_ || now - *still_since_ <= limit) return 0;
  // Clearing the start makes the next report begin a new wait instead of announcing the same lines
  // again.
  still_since_.reset();
  return in_flight.size();
}

std::optional<std::uint64_t> AnswerWatch::own_wait_ms(std::string_view line) {
  std::string buffer;
  std::vector<gcode::Word> words;
  if (!gcode::parse_words(gcode::strip_comments(line, buffer), words)) return 0;
  bool dwell = false;
  bool spin_up = false;
  double seconds = 0;
  for (const gcode::Word& word : words) {
    if (word.is('M', 109) || word.is('M', 190) || word.is('M', 191) || word.is('M', 116)) return std::nullopt;
    if (word.is('G', 4)) dwell = true;
    if (word.is('M', 3) || word.is('M', 4) || word.is('M', 6) || word.is('M', 7) || word.is('M', 8)) spin_up = true;
    // P may stand before or after G4, so it is only turned into a dwell once the whole line is
    // read.
    if (word.letter == 'P' && std::isfinite(word.value) && word.value > 0) seconds = word.value;
  }
  const std::uint64_t dwell_ms = dwell ? static_cast<std::uint64_t>(std::ceil(seconds * 1000.0)) : 0;
  return dwell_ms + (spin_up ? kSpinUpWait : 0);
}

}  // namespace vemro::machine
