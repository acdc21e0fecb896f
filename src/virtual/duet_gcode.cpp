// How the simulated Duet board runs one G-code line, reads the core's
// answers back and ends its file.

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "base/utf8.hpp"
#include "i18n/trim.hpp"
#include "virtual/duet_sim.hpp"

namespace vemro::virt {

namespace {

constexpr std::string_view kHaltedText = "Error: the machine is halted (emergency stop): send M999";
constexpr std::string_view kCancelledText = "Cancelled printing file";

// `end` may be npos, as when find() meets no quote: the bound then falls back to the text's size.
void upper_ascii(std::string& text, std::size_t end) {
  for (std::size_t i = 0; i < std::min(end, text.size()); ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
}

// The line as the board reads it: before any ";", trimmed, upper case up to
// the first double quote. Empty when nothing is left.
std::string normalise(std::string_view line) {
  // A line without ";" is kept whole, since find() gives npos. Text from the first quote on keeps
  // its case, which file names and messages need.
  std::string text(i18n::trim(line.substr(0, line.find(';'))));
  upper_ascii(text, text.find('"'));
  return text;
}

// The words after the command word.
std::vector<std::string_view> parameter_words(std::string_view line) {
  // Splits at blanks and tabs with no regard for quotes, so a quoted text with spaces gives
  // several words. No word is empty, which lets callers take front() unchecked. The views point
  // into `line`, which must outlive them.
  std::vector<std::string_view> words;
  bool first = true;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t");
    if (!first) words.push_back(line.substr(0, end));
    first = false;
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return words;
}

// Takes the first word with this letter whose rest reads as a number; one that does not read is
// passed over and the search goes on.
std::optional<double> number_param(std::string_view line, char letter) {
  for (std::string_view word : parameter_words(line)) {
    if (word.find('"') != std::string_view::npos || word.front() != letter) continue;
    if (auto value = base::read_float(word.substr(1))) return value;
  }
  return std::nullopt;
}

// The letter must stand right before the quote. A blank as the letter finds a text with no letter
// of its own: for M30 "a.g" it gives a.g. Without a closing quote the rest of the line is taken.
std::optional<std::string> quoted_param(std::string_view line, char letter) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] != letter || line[i + 1] != '"') continue;
    const std::string_view rest = line.substr(i + 2);
    return std::string(rest.substr(0, rest.find('"')));
  }
  return std::nullopt;
}

bool has_word_starting_with(std::string_view line, char c) {
  return std::ranges::any_of(parameter_words(line), [c](std::string_view word) { return word.front() == c; });
}

// The axes go in X, Y, Z order whatever the line's order: "G28 Z X" gives $HX, then $HZ. A line
// that names no axis gives a single $H for the whole machine.
std::deque<std::string> homing_steps(std::string_view line) {
  std::deque<std::string> steps;
  for (char axis : {'X', 'Y', 'Z'}) {
    if (has_word_starting_with(line, axis)) steps.push_back(fmt::format("$H{}", axis));
  }
  if (steps.empty()) steps.emplace_back("$H");
  return steps;
}

// F, S and T words pass on their first letter alone; the others must match exactly, so "G01" or
// "G1X5" is not forwarded. G4 and G28 are absent because run_own_code() takes them first.
bool forwarded_word(std::string_view word) {
  constexpr std::string_view kForwarded[] = {"G0",  "G1",  "G2",    "G3",    "G10",   "G17",   "G18", "G19",
                                             "G20", "G21", "G38.2", "G38.3", "G38.4", "G38.5", "G53", "G54",
                                             "G55", "G56", "G57",   "G58",   "G59",   "G90",   "G91", "G92",
                                             "M3",  "M4",  "M5",    "M7",    "M8",    "M9"};
  if (word.front() == 'F' || word.front() == 'S' || word.front() == 'T') return true;
  return std::ranges::find(kForwarded, word) != std::end(kForwarded);
}

// The file split at line feeds, each line with the offset of its start.
std::vector<JobLine> job_lines_of(std::string_view content) {
  // Offsets count bytes of the untrimmed content: "a\nb" gives lines at 0 and 2. Content that is
  // empty or ends with a line feed gives a last, empty line.
  std::vector<JobLine> lines;
  std::size_t offset = 0;
  while (true) {
    const auto end = content.find('\n', offset);
    const std::string_view piece = content.substr(offset, end == std::string_view::npos ? end : end - offset);
    lines.push_back({offset, std::string(i18n::trim(piece))});
    if (end == std::string_view::npos) break;
    offset = end + 1;
  }
  return lines;
}

}  // namespace

// Replaces any wait already there. The reply number noted here tells end_pending() whether the
// command has answered meanwhile, and the count of starts tells execute_gcode() that this line
// began a wait.
void DuetSim::set_pending(DuetPending wait, bool from_file) {
  pending = std::move(wait);
  pending_from_file = from_file;
  pending_reply_seq = reply_seq;
  ++pending_starts_;
}

// A client's command that has left no reply since its wait began gets an empty one now; a line
// from the file gets none.
void DuetSim::end_pending() {
  if (!pending) return;
  pending.reset();
  if (!pending_from_file && reply_seq == pending_reply_seq) append_reply("");
}

// Only queues the line in the core. The wait ends when collect_core_output() meets the core's
// "ok", "error:" or alarm.
void DuetSim::forward(CncSim& core, std::string_view text, bool from_file) {
  core.input(std::string(text) + "\n");
  set_pending({DuetPending::Kind::Forwarded, {}}, from_file);
}

void DuetSim::execute_gcode(CncSim& core, std::string_view raw_line, bool from_file) {
  // Both counters are noted before the line runs. If it starts a wait that is still open, the
  // reply is left to end_pending(); if it has replied already, nothing is added. Blank and
  // comment-only lines get no reply.
  const std::uint64_t seq_before = reply_seq;
  const std::uint64_t starts_before = pending_starts_;
  run_line(core, raw_line, from_file);
  // Every command of a client leaves a reply, an empty one too, once done.
  const bool waits = pending_starts_ != starts_before && pending;
  if (!from_file && !waits && reply_seq == seq_before && !normalise(raw_line).empty()) append_reply("");
}

void DuetSim::run_line(CncSim& core, std::string_view raw_line, bool from_file) {
  const std::string line = normalise(raw_line);
  if (line.empty()) return;
  const std::string word(line.substr(0, line.find_first_of(" \t")));
  // While halted, lines from a file are dropped without a word and a client's get the error; M999
  // alone goes through.
  if (halted && word != "M999") {
    if (!from_file) append_reply(kHaltedText);
    return;
  }
  // Must come before the checks below, which would refuse codes the board runs itself, such as G28
  // or M32.
  if (run_own_code(core, word, line, from_file)) return;
  const char first = word.front();
  if (first != 'G' && first != 'M' && first != 'F' && first != 'S' && first != 'T') {
    append_reply("Error: bad command " + word);
    return;
  }
  if (!forwarded_word(word)) {
    append_reply("Error: unsupported command " + word);
    return;
  }
  // The core keeps this mode too; the board's copy is what M120 saves and M121 brings back.
  if (word == "G90") relative = false;
  if (word == "G91") relative = true;
  // A file's line goes numbered by its place in the file, so that the
  // moves it queues tell where the board stands in it (the object model's
  // file position at a pause).
  forward(core, from_file ? fmt::format("N{} {}", job_next_line, line) : line, from_file);
}

void DuetSim::start_file(std::string_view line) {
  std::string name;
  // The quoted form is tried first because it keeps names with spaces whole. Otherwise the first
  // word is used, less a quote at either end.
  if (auto quoted = quoted_param(line, ' ')) {
    name = board_path(*quoted);
  } else if (const auto words = parameter_words(line); !words.empty()) {
    std::string_view second = words.front();
    if (second.starts_with('"')) second.remove_prefix(1);
    if (second.ends_with('"')) second.remove_suffix(1);
    name = board_path(second);
  }
  // Refused before anything of the running job is touched.
  if (job_path) {
    append_reply("Error: M32: a file is already being processed");
    return;
  }
  const auto found = files.find(name);
  if (found == files.end()) {
    append_reply("Error: M32: file " + name + " not found");
    return;
  }
  // The lines are copies, so deleting the file with M30 does not disturb the job. job_next_line is
  // an index into them, while job_size counts bytes.
  job_lines = job_lines_of(found->second);
  job_path = name;
  job_next_line = 0;
  job_size = found->second.size();
  job_ms = 0;
  pausing = false;
  paused = false;
  append_reply("File " + name + " selected for printing");
}

// The codes that the board runs itself; false for every other word.
bool DuetSim::run_own_code(CncSim& core, std::string_view word, std::string_view line, bool from_file) {
  if (word == "M0" || word == "M1" || word == "M2") {
    if (from_file) {
      // In a file: the end of the print, as if its last line were read.
      if (job_path) job_next_line = job_lines.size();
    } else if (job_path && (paused || pausing)) {
      // A client may cancel only a job that is paused or about to be; a running one gets the error
      // below, and with no job nothing happens.
      cancel_job(core);
      append_reply(kCancelledText);
    } else if (job_path) {
      append_reply("Error: Pause the print before attempting to cancel it");
    }
  } else if (word == "M226") {
    // A pause from within the file, once the moves before it are done.
    if (!from_file) {
      append_reply("Error: M226: this command is only valid in a file being printed");
    } else if (job_path && !paused) {
      // No "!" is sent, unlike M25: the queued moves run out, and collect_core_output() then turns
      // `pausing` into `paused`.
      pausing = true;
    }
  } else if (word == "M30") {
    const std::string name = quoted_param(line, ' ').value_or(std::string(
        parameter_words(line).empty() ? std::string_view{} : parameter_words(line).front()));
    // erase() gives 0 when the file does not exist, so a missing name and an unknown file both end
    // in the error.
    if (name.empty() || files.erase(board_path(name)) == 0) {
      append_reply("Error: M30: could not delete file " + (name.empty() ? std::string("\"\"") : board_path(name)));
    }
  } else if (word == "M6" || word == "M586" || word == "M117") {
  } else if (word == "G4") {
    // S is in seconds and P in milliseconds, while the core's P is in seconds: "G4 S2 P500" goes
    // on as "G4 P2.500".
    const double seconds = number_param(line, 'S').value_or(0) + number_param(line, 'P').value_or(0) / 1000;
    forward(core, fmt::format("G4 P{:.3f}", seconds), from_file);
  } else if (word == "M32") {
    start_file(line);
  } else if (word == "M25") {
    if (job_path && !paused) {
      // The feed hold acts at once, but the machine still has to slow down; `paused` is set only
      // when the core reports Hold:0 or is at rest.
      pausing = true;
      core.input("!");
    }
  } else if (word == "M24") {
    // Also takes back a pause that has not been reached yet.
    if (job_path && (paused || pausing)) {
      paused = pausing = false;
      core.input("~");
    }
  } else if (word == "M37") {
    const std::string name = quoted_param(line, 'P').transform(board_path).value_or("");
    const auto found = files.find(name);
    if (found == files.end()) {
      append_reply("Error: M37: file " + name + " not found");
    } else {
      // The X axis's maximum rate ($110) serves as the speed of rapid moves, at least 1 because
      // the estimate divides by it.
      const double seconds = estimate_print_seconds(found->second, std::max(core.setting_value(110), 1.0));
      simulated_times[name] = seconds;
      append_reply(fmt::format("Simulated print time: {:.0f} seconds", seconds));
    }
  } else if (word == "G28") {
    // Homing waits for the moves before it to end.
    set_pending({DuetPending::Kind::Homing, homing_steps(line)}, from_file);
  } else if (word == "M112") {
    // Motion is stopped first, then spindle and coolant are switched off. Those two lines go
    // straight to the core, not through forward(), so they start no wait.
    core.abort_motion();
    core.input("M5\nM9\n");
    halted = true;
    message_box.reset();
    // Dropped without end_pending(), so the command that was waiting gets no empty reply of its
    // own.
    pending.reset();
    if (job_path) {
      last_file_name = std::move(*job_path);
      job_path.reset();
    }
  } else if (word == "M999") {
    // Acts as a restart: sessions, unread reply, queued commands and any wait are lost, so clients
    // have to log in again. The unlock is queued in the core for afterwards.
    halted = false;
    restart_ms = kRestartMs;
    sessions.clear();
    reply_text.clear();
    queue.clear();
    pending.reset();
    core.input("$X\n");
  } else if (word == "M291") {
    // Each box gets a new number, by which M292 can name the one it answers.
    ++message_box_seq;
    // Clamped before the cast, since a value beyond 255 does not fit the 8-bit mode.
    const double mode = std::clamp(number_param(line, 'S').value_or(1), 0.0, 255.0);
    message_box = DuetMessageBox{quoted_param(line, 'R').value_or(""), quoted_param(line, 'P').value_or(""),
                                 message_box_seq, static_cast<std::uint8_t>(mode)};
    // Modes from 2 up hold the command, and with it the file if it came from there, until M292;
    // lower ones let it finish at once.
    if (message_box->mode >= 2) set_pending({DuetPending::Kind::BlockingBox, {}}, from_file);
  } else if (word == "M292") {
    if (!message_box) return true;
    // An S that names another box leaves this one open; without S the current box is closed.
    // Negative numbers become 0 before the cast to unsigned, and fractions are cut: S3.7 means 3.
    if (const auto seq = number_param(line, 'S');
        seq && static_cast<std::uint64_t>(std::max(std::trunc(*seq), 0.0)) != message_box->seq) {
      return true;
    }
    message_box.reset();
    // Ended before the cancel below, which would drop a file's wait itself.
    if (pending && pending->kind == DuetPending::Kind::BlockingBox) end_pending();
    // P1 is the cancel answer: the job ends as well.
    if (number_param(line, 'P') == 1.0 && job_path) {
      cancel_job(core);
      append_reply(kCancelledText);
    }
  } else if (word == "M400") {
    // The core's "ok" does not end this wait; collect_core_output() passes over it.
    set_pending({DuetPending::Kind::WaitIdle, {}}, from_file);
  } else if (word == "M115") {
    append_reply(
        fmt::format("FIRMWARE_NAME: RepRapFirmware for Duet 3 MB6HC FIRMWARE_VERSION: {} ELECTRONICS: "
                    "Duet 3 MB6HC v1.01 (virtuelle) FIRMWARE_DATE: 2026-10-29",
                    kFirmwareVersion));
  } else if (word == "M120") {
    // One level only: a second M120 overwrites the first.
    saved_relative = relative;
  } else if (word == "M121") {
    if (saved_relative) {
      // exchange() empties the saved mode, so a further M121 does nothing. The core must be told
      // too, as it keeps the mode for itself.
      relative = *std::exchange(saved_relative, std::nullopt);
      forward(core, relative ? "G91" : "G90", from_file);
    }
  } else if (word == "M220") {
    const double percent = std::trunc(std::clamp(number_param(line, 'S').value_or(100), 10.0, 200.0));
    // The core's override moves in steps of 10 here, and the integer division cuts towards 100 %:
    // S115 gives 1 step and 110 %, S85 gives -1 and 90 %, S95 gives 0.
    const int steps = static_cast<int>(percent - 100) / 10;
    // GRBL's feed override bytes: 0x90 returns to 100 %, then each 0x91 adds 10 and each 0x92
    // takes 10 off. Starting from 100 makes the result independent of earlier M220s.
    std::string bytes(1, static_cast<char>(0x90));
    bytes.append(static_cast<std::size_t>(std::abs(steps)), static_cast<char>(steps > 0 ? 0x91 : 0x92));
    core.input(bytes);
    // Keeps the rounded value that the core was given, not the one asked for.
    speed_factor_percent = static_cast<std::uint32_t>(100 + 10 * steps);
  } else {
    // run_line() then decides whether to forward the word or refuse it.
    return false;
  }
  return true;
}

// Turns the core's text into the board's replies and moves the current wait along. Alarms count at
// any time, "ok" and "error:" only during a wait; other lines are dropped.
void DuetSim::collect_core_output(CncSim& core) {
  const std::string output = base::utf8_lossy(core.take_output());
  std::string_view text = output;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = i18n::trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (line.starts_with("ALARM:")) {
      const auto code = base::read_unsigned<std::uint8_t>(i18n::trim(line.substr(6)));
      // GRBL's alarms 4 and 5 are failed probes: the file goes on after them, while any other
      // alarm ends it.
      if (code == 4 || code == 5) {
        append_reply("Error: G38.2: probe did not trigger");
      } else {
        append_reply("Error: endstop hit, move aborted");
        cancel_job(core);
      }
      // After the file is ended, which drops what the core was given: the
      // core's alarm is the board's own business, and it goes on.
      core.reset_if_required();
      core.input("$X\n");
      // A line that raised an alarm gets no "ok", so its wait has to end here. If it came from a
      // file that was just cancelled, the wait is already gone.
      if (pending && pending->kind == DuetPending::Kind::Forwarded) end_pending();
      continue;
    }
    const bool ok = line == "ok";
    const bool error = line.starts_with("error:");
    // Answers with nobody waiting belong to lines the board sent for itself, such as "$X" or "M5".
    if ((!ok && !error) || !pending) continue;
    switch (pending->kind) {
      case DuetPending::Kind::Forwarded: {
        const bool from_file = pending_from_file;
        if (error) append_reply("Error: G-code error " + std::string(line.substr(6)));
        end_pending();
        // An error ends the print only when the line came from the file; a client's bad command
        // leaves the job alone.
        if (error && from_file) cancel_job(core);
        break;
      }
      case DuetPending::Kind::Homing:
        // An answer that arrives before homing has started belongs to an earlier line and must not
        // use up a step.
        if (!pending->homing_started) break;
        // The last step has left the list when it was sent, so its answer finds the list empty and
        // ends the wait.
        if (pending->homing_steps.empty()) {
          end_pending();
        } else {
          core.input(pending->homing_steps.front() + "\n");
          pending->homing_steps.pop_front();
        }
        break;
      case DuetPending::Kind::WaitIdle:
      case DuetPending::Kind::BlockingBox: break;
    }
  }
  // Checked on every call, even when the core wrote nothing. Rest counts as well as a finished
  // hold, for M226 sends no hold and M25 may find nothing moving.
  if (job_path && pausing && (core.state_text() == "Hold:0" || core_at_rest(core))) {
    pausing = false;
    paused = true;
  }
}

// Leaves `paused` and `pausing` as they are: start_file() clears them, and the tests on them here
// also ask for job_path.
void DuetSim::cancel_job(CncSim& core) {
  if (job_path) {
    core.abort_motion();
    core.input("M5\nM9\n");
    last_file_name = std::move(*job_path);
    job_path.reset();
  }
  // A file's wait goes without a reply; a client's stays, since its answer is still owed.
  if (pending && pending_from_file) pending.reset();
}

// Adds up straight-line distance over speed, with no acceleration or dwell, and arcs count as
// their chord. It starts at 0,0,0 in absolute rapid mode with a feed of 1000.
double DuetSim::estimate_print_seconds(std::string_view text, double rapid_rate) {
  std::array<double, 3> position{};
  bool rapid = true;
  bool absolute = true;
  double feed = 1000;
  double total = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Bounded by the size because erase() throws when given npos, the result for a line without a
    // comment.
    line.erase(std::min(line.find(';'), line.size()));
    upper_ascii(line, line.size());
    // Axes without a word stay where they are.
    std::array<double, 3> target = position;
    bool moves = false;
    std::string_view rest = line;
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto stop = rest.find_first_of(" \t\r");
      const std::string_view word = rest.substr(0, stop);
      rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
      const auto value = base::read_float(word.substr(1));
      if (!value) continue;
      const char letter = word.front();
      if (letter >= 'X' && letter <= 'Z') {
        const std::size_t axis = static_cast<std::size_t>(letter - 'X');
        // Under G91 the word adds to the start of the move: X5 from 10 gives 15. Words are read in
        // order, so a G90 or G91 affects only the axis words after it.
        target[axis] = *value + (absolute ? 0 : position[axis]);
        moves = true;
      } else if (letter == 'F') {
        // At least 1, since the time is divided by it.
        feed = std::max(*value, 1.0);
      } else if (letter == 'G') {
        if (*value == 0) rapid = true;
        if (*value == 1 || *value == 2 || *value == 3) rapid = false;
        if (*value == 90) absolute = true;
        if (*value == 91) absolute = false;
      }
    }
    // Feed and modes set on a line without axis words still hold for later lines.
    if (!moves) continue;
    const double distance = std::hypot(target[0] - position[0], target[1] - position[1], target[2] - position[2]);
    // Speeds are per minute, hence the 60: 100 mm at F1000 takes 6 seconds.
    total += distance / (rapid ? rapid_rate : feed) * 60;
    position = target;
  }
  return total;
}

}  // namespace vemro::virt
