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

}  // namespace

void SmoothieSim::write_line(std::string_view text) {
  output_.append(text);
  output_.append("\r\n");
}

void SmoothieSim::boot(CncSim& core) {
  if (booted_) return;
  booted_ = true;
  core.input("$X\n");
  core.execute_lines();
  core.take_output();
  write_line("Smoothie");
  write_line("ok");
}

std::string SmoothieSim::take_output(CncSim& core) {
  boot(core);
  return std::exchange(output_, {});
}

void SmoothieSim::restart(CncSim& core) {
  core.restart_in_place();
  core.take_output();
  *this = SmoothieSim{};
  boot(core);
}

void SmoothieSim::on_connect(CncSim& core) {
  output_.clear();
  core.take_output();
  if (!booted_) return boot(core);
  write_line("Smoothie");
  write_line("ok");
}

void SmoothieSim::input(CncSim& core, std::string_view bytes) {
  boot(core);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r') {
      const std::string_view line = i18n::trim(line_buffer_);
      if (!line.empty()) queue_.emplace_back(line);
      line_buffer_.clear();
    } else if (byte == 0x18) {
      kill(core);
    } else if (c == '!' || c == '~') {
      core.input(std::string_view(&c, 1));
    } else if (c == '?') {
      write_line(status_line(core));
    } else if (byte < 0x80 && line_buffer_.size() < kMaxLine) {
      // Bytes from 0x80 up are GRBL's override and jog-cancel bytes: the
      // board has none of them.
      line_buffer_.push_back(c);
    }
  }
}

void SmoothieSim::execute_lines(CncSim& core) {
  while (true) {
    if (pending_ == Pending::HomingAtRest && core_at_rest(core)) forward(core, homing_line_);
    if (pending_ != Pending::None || queue_.empty()) return;
    const std::string line = std::move(queue_.front());
    queue_.pop_front();
    execute_line(core, line);
  }
}

void SmoothieSim::execute_line(CncSim& core, const std::string& line) {
  const std::string lower = base::to_ascii_lower(line);
  if (alarm_) {
    if (lower != "$x" && lower != "m999") return write_line("!!");
    alarm_ = false;
    core.reset_if_required();
    return forward(core, "$X", lower == "$x" ? Pending::Unlock : Pending::Forwarded);
  }
  console_word(core, line);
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
    // "nan" reads as a number but names no speed.
    if (asked && std::isnan(*asked)) asked.reset();
    const auto value = static_cast<int>(std::clamp(asked.value_or(100), 10.0, 200.0));
    const int change = value - 100;
    std::string bytes(1, '\x90');
    if (change >= 10) bytes.append(static_cast<std::size_t>(change / 10), '\x91');
    if (change <= -10) bytes.append(static_cast<std::size_t>(-change / 10), '\x92');
    core.input(bytes);
    write_line("ok");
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
  } else if (lower != "$x") {
    // An unlock of a board that is not halted is not answered at all.
    forward(core, line);
  }
}

void SmoothieSim::forward(CncSim& core, std::string_view line, Pending pending) {
  core.input(fmt::format("{}\n", line));
  pending_ = pending;
}

void SmoothieSim::collect_replies(CncSim& core) {
  for_each_line(core.take_output(), [&](std::string_view line) { core_line(core, line); });
}

void SmoothieSim::core_line(const CncSim& core, std::string_view line) {
  if (line.size() >= 6 && line.starts_with("ALARM:")) {
    alarm_ = true;
    queue_.clear();
    write_line(fmt::format("ALARM: {}", alarm_name(core, i18n::trim(line.substr(6)))));
    if (pending_ != Pending::None) {
      pending_ = Pending::None;
      write_line("!!");
    }
    return;
  }
  if (line.starts_with("[GC:")) return write_line(fmt::format("[{}", line.substr(4)));
  if (line.starts_with("[G") || line.starts_with("[TLO") || line.starts_with("[PRB")) return write_line(line);
  if (pending_ == Pending::None || pending_ == Pending::HomingAtRest) return;
  if (line == "ok") {
    if (std::exchange(pending_, Pending::None) == Pending::Unlock) write_line("[Caution: Unlocked]");
    write_line("ok");
  } else if (line.starts_with("error:")) {
    pending_ = Pending::None;
    write_line(fmt::format("error:{}", error_name(i18n::trim(line.substr(6)))));
    write_line("ok");
  }
}

void SmoothieSim::kill(CncSim& core) {
  core.abort_motion();
  core.sd_job.reset();
  core.input("M5\nM9\n");
  core.execute_lines();
  core.take_output();
  queue_.clear();
  pending_ = Pending::None;
  alarm_ = true;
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

std::string SmoothieSim::status_line(const CncSim& core) const {
  const Vec3 machine = core.position;
  const Vec3 work = core.work_position();
  return fmt::format("<{},MPos:{:.4f},{:.4f},{:.4f},WPos:{:.4f},{:.4f},{:.4f}>",
                     alarm_ ? std::string("Alarm") : core.state_text(), machine[0], machine[1], machine[2], work[0],
                     work[1], work[2]);
}

void SmoothieSim::run_for(CncSim& core, double ms) {
  boot(core);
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
