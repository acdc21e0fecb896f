#include "virtual/smoothie_sim.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "base/read_number.hpp"
#include "gcode/gcode_text.hpp"
#include "i18n/trim.hpp"
#include "virtual/block_parser.hpp"
#include "virtual/board_text.hpp"

namespace vemro::virt {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr int kMaxPasses = 100000;

// The value of a word after the command word: its first character is
// `letter`, its rest a number.
std::optional<double> word_number(std::string_view word, char letter) {
  if (word.empty() || word.front() != letter) return std::nullopt;
  return base::read_float(word.substr(1));
}

// The switch the carriage stands on, "+Z" or "-X"; "" for none.
std::string tripped_switch(const CncSim& core) {
  for (int axis = 0; axis < 3; ++axis) {
    if (const int side = core.limit_switch(axis); side != 0)
      return fmt::format("{}{}", side > 0 ? '+' : '-', "XYZ"[axis]);
  }
  return {};
}

std::string alarm_name(const CncSim& core, std::string_view code) {
  if (code.size() == 1) {
    switch (code.front()) {
      case '1': {
        const std::string tripped = tripped_switch(core);
        return tripped.empty() ? std::string("Hard limit") : "Hard limit " + tripped;
      }
      case '2': return "Soft limit";
      case '4':
      case '5': return "Probe fail";
      case '6':
      case '7':
      case '8':
      case '9': return "Homing fail";
      default: break;
    }
  }
  return "Abort during cycle";
}

std::string_view error_name(std::string_view code) {
  const auto number = base::read_unsigned<std::uint32_t>(code);
  if (!number) return "Unknown error";
  switch (*number) {
    case 1:
    case 2: return "Bad number format";
    case 3: return "Invalid statement";
    case 9: return "Alarm lock";
    case 20: return "Unsupported command";
    case 22: return "Undefined feed rate";
    default: return "Unknown error";
  }
}


constexpr double kMillimetresPerInch = 25.4;

// A line of G-code read by the core's parser; none when it does not parse
// (the core then answers its error).
std::optional<cnc::ParsedBlock> parsed(std::string_view line) {
  auto block = cnc::parse_block(cnc::clean_line(line));
  if (!block) return std::nullopt;
  return std::move(*block);
}

// A plain move: axis words that G0 to G3 (the line's or the modal one)
// follow, with nothing that homes, probes or sets an offset.
bool plain_move(const cnc::ParsedBlock& block, gcode::Motion modal) {
  using gcode::Motion;
  if (!block.words.has_axis() || block.non_modal || block.probe_mode != 0) return false;
  const Motion motion = block.motion.value_or(modal);
  return motion == Motion::G0 || motion == Motion::G1 || motion == Motion::G2 || motion == Motion::G3;
}

// The axis whose soft endstop a move's line passes, "X" when none is found.
char outside_axis(const CncSim& core, std::string_view line) {
  const auto block = parsed(line);
  if (!block) return 'X';
  const Vec3 target = core.block_target(block->words, block->absolute.value_or(core.absolute),
                                        block->metric.value_or(core.metric), block->g53);
  const Vec3 travel = core.travel();
  for (int axis = 0; axis < 3; ++axis) {
    if (target[axis] > 1e-6 || target[axis] < -travel[axis] - 1e-6) return "XYZ"[axis];
  }
  return 'X';
}

// A probing line as the core reads it: the same words with G91 in place of
// G90, G91 and G53, so that the core's target lies the line's distances
// away from the end of the planned moves, where the board's probe starts.
std::string probe_by_distance(std::string_view line) {
  std::string text = "G91";
  const auto words = cnc::split_words(cnc::clean_line(line));
  if (!words) return std::string(line);
  for (const cnc::Word& word : *words) {
    if (word.letter == 'G' && (word.value == 90 || word.value == 91 || word.value == 53)) continue;
    text += fmt::format(" {}{:.6f}", word.letter, word.value);
  }
  return text;
}

}  // namespace

void SmoothieSim::write_line(std::string_view text) {
  output_.append(text);
  output_.append("\r\n");
}

void SmoothieSim::start(CncSim& core) {
  core.input("$X\n");
  core.execute_lines();
  core.take_output();
  core.feed = kDefaultFeed;
  core.planning_speed_factor = 1;
}

void SmoothieSim::boot(CncSim& core) {
  if (booted_) return;
  booted_ = true;
  start(core);
  write_line("Smoothie");
  write_line("ok");
}

std::string SmoothieSim::take_output(CncSim& core) {
  boot(core);
  if (detached_) output_.clear();
  return std::exchange(output_, {});
}

void SmoothieSim::restart(CncSim& core) {
  core.restart_in_place();
  core.take_output();
  *this = SmoothieSim{};
  booted_ = true;
  start(core);
  detached_ = true;
  absent_ms_ = kReenumerationMs;
}

void SmoothieSim::on_connect(CncSim& core) {
  output_.clear();
  core.take_output();
  detached_ = false;
  if (!booted_) return boot(core);
  write_line("Smoothie");
  write_line("ok");
}

void SmoothieSim::input(CncSim& core, std::string_view bytes) {
  boot(core);
  if (detached_) return;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r') {
      const std::string_view line = i18n::trim(line_buffer_);
      if (!line.empty()) queue_.emplace_back(line);
      line_buffer_.clear();
    } else if (byte == 0x18) {
      kill(core);
    } else if (c == '!') {
      // The planning stops; the moves planned run on.
      held_ = !alarm_;
      take_back_unplanned(core);
    } else if (c == '~') {
      held_ = false;
    } else if (c == '?') {
      write_line(status_line(core));
    } else if (byte < 0x80 && line_buffer_.size() < kMaxLine) {
      // Bytes from 0x80 up are GRBL's override and jog-cancel bytes: the
      // board has none of them.
      line_buffer_.push_back(c);
    }
  }
}

void SmoothieSim::take_back_unplanned(CncSim& core) {
  // The move waiting for room in the planner is not planned in a hold: it
  // waits for the resume.
  if (!held_ || pending_ != Pending::Planning || core.rx.view().find('\n') == std::string_view::npos) return;
  core.rx.clear();
  deferred_ = CoreLine{core_text_, Pending::Planning};
  pending_ = Pending::None;
}

void SmoothieSim::execute_lines(CncSim& core) {
  while (true) {
    if (pending_ == Pending::HomingAtRest && core_at_rest(core)) forward(core, homing_line_);
    if (pending_ == Pending::AtRest && core_at_rest(core)) {
      pending_ = Pending::None;
      write_line("ok");
    }
    if (deferred_ && !held_) {
      CoreLine line = *std::exchange(deferred_, std::nullopt);
      forward(core, line.text, line.pending);
    }
    if (pending_ != Pending::None || deferred_ || queue_.empty()) return;
    const std::string line = std::move(queue_.front());
    queue_.pop_front();
    execute_line(core, line);
  }
}

void SmoothieSim::execute_line(CncSim& core, const std::string& line) {
  if (alarm_) return halted_line(core, line);
  console_word(core, line);
}

void SmoothieSim::halted_line(CncSim& core, const std::string& line) {
  const std::string lower = base::to_ascii_lower(line);
  if (lower == "$x" || lower == "m999") {
    alarm_ = false;
    core.reset_if_required();
    return forward(core, "$X", lower == "$x" ? Pending::Unlock : Pending::Forwarded);
  }
  if (lower == "$h") {
    // The shell's $H ends the halt and homes.
    alarm_ = false;
    core.reset_if_required();
    core.input("$X\n");
    core.execute_lines();
    core.take_output();
    homing_line_ = "$H";
    pending_ = Pending::HomingAtRest;
    return;
  }
  // The console's words and "$" words are the shell's: they still answer.
  if (lower.starts_with('$') || gcode::opens_with_console_word(lower)) return console_word(core, line);
  write_line("error:Alarm lock");
}

void SmoothieSim::console_word(CncSim& core, const std::string& line) {
  const std::string lower = base::to_ascii_lower(line);
  const auto words = words_of(lower);
  const std::string_view first = words.empty() ? std::string_view{} : words.front();
  const auto axis_settings = [&](std::uint32_t base, double factor) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      for (std::uint32_t axis = 0; axis < 3; ++axis) {
        if (const auto value = word_number(words[i], "xyz"[axis]))
          core.set_setting_number(base + axis, *value * factor);
      }
    }
    write_line("ok");
  };

  // The console's words are answered with their text alone; only G-code
  // lines get an "ok".
  if (first == "version") {
    write_line(kVersionLine);
    write_line(kBuildLine);
  } else if (first == "ls") {
    for (const SdFile& file : core.setup.sd_files) {
      const std::string_view name(file.name);
      write_line(
          fmt::format("{} {}", name.substr(std::min(name.find_first_not_of('/'), name.size())), file.content.size()));
    }
  } else if (first == "play") {
    const auto as_written = words_of(line);
    const std::string_view requested = as_written.size() > 1 ? as_written[1] : std::string_view{};
    std::string_view name = requested;
    while (name.starts_with("/sd/")) name.remove_prefix(4);
    while (name.starts_with('/')) name.remove_prefix(1);
    core.input(fmt::format("$F=/{}\n", name));
    core.execute_lines();
    if (core.take_output().find("error") != std::string::npos) {
      write_line(fmt::format("file not found: {}", requested));
    } else {
      clock_ms_ = 0;
      write_line(fmt::format("Playing {}", requested));
    }
  } else if (first == "progress") {
    write_line(core.sd_job ? progress_line(core) : "Not currently playing");
  } else if (first == "abort") {
    core.abort_motion();
    core.sd_job.reset();
    core.input("M5\n");
    write_line("Aborted playing file");
  } else if (first == "m503") {
    const auto three = [&](std::uint32_t base, double divisor) {
      return fmt::format("X{:.5f} Y{:.5f} Z{:.5f}", core.setting_value(base) / divisor,
                         core.setting_value(base + 1) / divisor, core.setting_value(base + 2) / divisor);
    };
    write_line("; config override present: /sd/config-override");
    write_line("M92 " + three(100, 1));
    write_line("M203 " + three(110, 60));
    write_line("M201 " + three(120, 1));
    write_line("ok");
  } else if (first == "m92") {
    axis_settings(100, 1);
  } else if (first == "m203") {
    axis_settings(110, 60);
  } else if (first == "m201") {
    axis_settings(120, 1);
  } else if (first == "m500") {
    write_line("ok");
  } else if (first == "m220") {
    std::optional<double> asked;
    for (std::size_t i = 1; i < words.size() && !asked; ++i) asked = word_number(words[i], 's');
    // "nan" reads as a number but names no speed. The factor counts for the
    // moves planned from now on.
    if (asked && !std::isnan(*asked)) {
      speed_percent_ = std::clamp(*asked, 10.0, 1000.0);
      core.planning_speed_factor = speed_percent_ / 100;
    }
    write_line("ok");
  } else if (first == "m114") {
    // The end of the planned moves, in work coordinates and the line's unit.
    const Vec3 work = core.planned_end - core.work_offset();
    const double unit = core.metric ? 1 : kMillimetresPerInch;
    write_line(fmt::format("ok C: X:{:.4f} Y:{:.4f} Z:{:.4f}", work[0] / unit, work[1] / unit, work[2] / unit));
  } else if (first == "m400") {
    pending_ = Pending::AtRest;
  } else if (first == "g4") {
    double ms = 0;
    for (std::size_t i = 1; i < words.size(); ++i) {
      ms += word_number(words[i], 's').value_or(word_number(words[i], 'p').value_or(0));
    }
    forward(core, fmt::format("G4 P{:.3f}", ms));
  } else if (first == "g28.2" || lower == "$h") {
    // In GRBL mode the board's $H is its G28.2.
    std::string axes;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const char c = words[i].front();
      axes.push_back(base::ascii_upper(c));
    }
    homing_line_ = axes.size() == 1 ? "$H" + axes : "$H";
    pending_ = Pending::HomingAtRest;
  } else if (first == "$j" || first.starts_with("$j=")) {
    write_line("error:Unsupported command");
    write_line("ok");
  } else if (gcode::opens_with_console_word(lower)) {
    // The console's other words ("mem", "cat", "config-get" …) are
    // answered with their text and no "ok"; this board has none of them
    // to tell.
  } else if (lower == "$#") {
    // The shell tells the offsets it holds whatever the machine is doing.
    core.report_offsets();
    collect_replies(core);
    write_line("ok");
  } else if (lower.starts_with('$')) {
    // An unlock of a board that is not halted is not answered at all. The
    // shell's words are no G-code: an error of theirs halts nothing.
    if (lower != "$x") forward(core, line, Pending::Shell);
  } else {
    gcode_line(core, line);
  }
}

void SmoothieSim::gcode_line(CncSim& core, const std::string& line) {
  const auto block = parsed(line);
  if (block && block->probe_mode != 0) {
    restore_absolute_ = block->absolute.value_or(core.absolute);
    return to_core(core, probe_by_distance(line), Pending::Probing, true);
  }
  if (block && plain_move(*block, core.motion_mode)) {
    // Answered as read: its planning, and any error of it, come after.
    write_line("ok");
    return to_core(core, line, Pending::Planning, true);
  }
  to_core(core, line, Pending::Forwarded, false);
}

void SmoothieSim::to_core(CncSim& core, std::string text, Pending pending, bool plans) {
  // A feed hold stops the planning of new moves: the line waits.
  if (plans && held_) {
    deferred_ = CoreLine{std::move(text), pending};
    return;
  }
  forward(core, text, pending);
}

void SmoothieSim::forward(CncSim& core, std::string_view line, Pending pending) {
  core_text_ = line;
  core.input(fmt::format("{}\n", line));
  pending_ = pending;
  // Read at once, and planned when the planner has room: the board reads
  // the next line as soon as this one is planned, with no time passing.
  core.execute_lines();
  collect_replies(core);
}

SmoothieSim::Pending SmoothieSim::answered(CncSim& core) {
  if (restore_absolute_) core.absolute = *std::exchange(restore_absolute_, std::nullopt);
  return std::exchange(pending_, Pending::None);
}

void SmoothieSim::collect_replies(CncSim& core) {
  // A probe's result comes before its alarm, and the "ok" of the line the
  // alarm interrupted after both.
  std::vector<std::string> alarms;
  bool owes_ok = false;
  for_each_line(core.take_output(), [&](std::string_view line) {
    if (line.starts_with("ALARM:")) {
      const Pending interrupted = answered(core);
      owes_ok = owes_ok || (interrupted != Pending::None && interrupted != Pending::Planning);
      if (interrupted == Pending::Planning && i18n::trim(line.substr(6)) == "2") {
        return core_error(core, fmt::format("Soft Endstop {} was exceeded - reset or M999 required",
                                            outside_axis(core, core_text_)));
      }
      alarms.emplace_back(i18n::trim(line.substr(6)));
      return;
    }
    core_line(core, line);
  });
  for (const std::string& code : alarms) write_line(fmt::format("ALARM: {}", alarm_name(core, code)));
  if (!alarms.empty()) halt(core);
  // The line the alarm interrupted ends as the board's lines end; a move
  // had its "ok" when it was read.
  if (owes_ok) write_line("ok");
}

void SmoothieSim::core_line(CncSim& core, std::string_view line) {
  if (line.starts_with("[GC:")) return write_line(fmt::format("[{}", line.substr(4)));
  if (line.starts_with("[G") || line.starts_with("[TLO") || line.starts_with("[PRB")) return write_line(line);
  if (pending_ == Pending::None || pending_ == Pending::HomingAtRest || pending_ == Pending::AtRest) return;
  if (line == "ok") {
    const Pending was = answered(core);
    if (was == Pending::Unlock) write_line("[Caution: Unlocked]");
    if (was != Pending::Planning) write_line("ok");
  } else if (line.starts_with("error:")) {
    const Pending was = answered(core);
    const std::string_view name = error_name(i18n::trim(line.substr(6)));
    if (was != Pending::Shell) return core_error(core, name);
    write_line(fmt::format("error:{}", name));
    write_line("ok");
  }
}

// A G-code error halts the board: its "error:" line, and no "ok".
void SmoothieSim::core_error(CncSim& core, std::string_view text) {
  write_line(fmt::format("error:{}", text));
  halt(core);
}

void SmoothieSim::halt(CncSim& core) {
  // The kernel's halt of a board that moves flushes its planned moves and
  // takes its position from where the motors stopped: halted, the board
  // gives where the carriage stands, not where its planned moves would have
  // ended.
  core.abort_motion();
  core.sd_job.reset();
  core.spindle_dir = 0;
  core.flood = false;
  core.mist = false;
  deferred_.reset();
  held_ = false;
  alarm_ = true;
}

void SmoothieSim::kill(CncSim& core) {
  halt(core);
  core.execute_lines();
  core.take_output();
  queue_.clear();
  pending_ = Pending::None;
  restore_absolute_.reset();
  write_line(kKillLine);
}

std::string SmoothieSim::progress_line(const CncSim& core) const {
  const SdJob& job = *core.sd_job;
  const double total = static_cast<double>(job.total_lines);
  const double left = static_cast<double>(job.lines.size() + core.planner.size());
  const double percent = job.total_lines == 0 ? 100 : std::round(100 * (total - std::min(total, left)) / total);
  const auto seconds = static_cast<std::uint64_t>(std::max(clock_ms_, 0.0) / 1000);
  return fmt::format("file: /sd{}, {} % complete, elapsed time: {:02}:{:02}:{:02}", job.name, percent, seconds / 3600,
                     seconds / 60 % 60, seconds % 60);
}

// While it runs (moves under way and not held, or homing) the board gives
// where the tool is; held or idle, where the planned moves end; halted,
// where the halt stopped the carriage.
std::string SmoothieSim::status_line(const CncSim& core) const {
  std::string_view state = "Idle";
  bool running = false;
  if (alarm_) {
    state = "Alarm";
  } else if (core.state == CncState::Home) {
    state = "Home";
    running = true;
  } else if (held_) {
    state = "Hold";
  } else if (!core.planner.empty()) {
    state = "Run";
    running = true;
  }
  const Vec3 machine = running ? core.position : core.planned_end;
  const Vec3 work = machine - core.work_offset();
  return fmt::format("<{},MPos:{:.4f},{:.4f},{:.4f},WPos:{:.4f},{:.4f},{:.4f}>", state, machine[0], machine[1],
                     machine[2], work[0], work[1], work[2]);
}

void SmoothieSim::run_for(CncSim& core, double ms) {
  boot(core);
  if (detached_ && absent_ms_ > 0) absent_ms_ -= std::isfinite(ms) ? std::max(ms, 0.0) : absent_ms_;
  if (std::isfinite(ms)) {
    double remaining = std::max(ms, 0.0);
    do {
      execute_lines(core);
      const double slice = std::min(remaining, kSliceMs);
      core.run_for(slice);
      clock_ms_ += slice;
      collect_replies(core);
      remaining -= slice;
    } while (remaining > 1e-9);
    execute_lines(core);
    return;
  }
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const std::size_t queued = queue_.size();
    const Pending waited = pending_;
    const std::uint64_t executed = core.lines_executed;
    execute_lines(core);
    core.run_for(std::numeric_limits<double>::infinity());
    collect_replies(core);
    execute_lines(core);
    if (queue_.size() == queued && pending_ == waited && core.lines_executed == executed) return;
  }
}

}  // namespace vemro::virt
