#include "virtual/marlin_sim.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "base/utf8.hpp"
#include "i18n/trim.hpp"
#include "virtual/board_text.hpp"

namespace vemro::virt {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr int kMaxPasses = 100000;

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The fraction cut, held within the 64-bit range, NaN taken as 0.
std::int64_t saturated(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  if (value >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "g1x10y-5 ; note" -> "G1 X10 Y-5"; "m 114" -> "M114": Marlin's parser
// skips the blanks between a command's letter and its number.
std::string normalise(std::string_view command) {
  command = i18n::trim(command.substr(0, command.find(';')));
  std::string out;
  if (!command.empty() && is_letter(command.front())) {
    const std::size_t number = command.find_first_not_of(" \t", 1);
    if (number != std::string_view::npos && number > 1 && command[number] >= '0' && command[number] <= '9') {
      out.push_back(command.front());
      command.remove_prefix(number);
    }
  }
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0 && is_letter(command[i]) && command[i - 1] != ' ') out.push_back(' ');
    out.push_back(command[i]);
  }
  return ascii_upper(out);
}

// The value of the first word after the command word that begins with
// `letter` and whose rest reads as a number.
std::optional<double> word_value(const std::vector<std::string_view>& words, char letter) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].front() != letter) continue;
    if (const auto value = base::read_float(words[i].substr(1))) return value;
  }
  return std::nullopt;
}

std::uint8_t checksum(std::string_view text) {
  std::uint8_t sum = 0;
  for (const char c : text) sum ^= static_cast<std::uint8_t>(c);
  return sum;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

bool motion_word(std::string_view word) {
  return one_of(word, {"G0", "G1", "G2", "G3", "G38.2", "G38.3", "G38.4", "G38.5"});
}

// The commands that the core runs for the board, as its build has them
// (MarlinBuild). Marlin has no program end: no M2, and its M30 deletes a
// card file in builds with a card reader (off as shipped), so both are
// unknown commands here.
bool forwarded_word(std::string_view word, const MarlinBuild& build) {
  if (one_of(word, {"G0", "G1", "G2", "G3", "G21", "G90", "G91"})) return true;
  if (word.starts_with("G38.")) return build.probe && motion_word(word);
  if (one_of(word, {"G17", "G18", "G19"})) return build.workspace_planes;
  if (word == "G20") return build.inch_mode;
  if (one_of(word, {"G53", "G54", "G55", "G56", "G57", "G58", "G59"})) return build.cnc_coordinate_systems;
  if (one_of(word, {"M3", "M4", "M5"})) return build.cutter;
  if (one_of(word, {"M7", "M8", "M9"})) return build.coolant;
  return false;
}

// The parameter letters that a forwarded command reads. Marlin takes the
// first G, M or T word of a line as its command and every later word as a
// parameter, which the command ignores unless it reads that letter: a
// second command on the line never runs.
std::string_view parameter_letters(std::string_view command) {
  if (command == "G2" || command == "G3") return "XYZFIJKRP";
  if (motion_word(command)) return "XYZF";
  if (command == "M3" || command == "M4") return "S";
  if (command == "G92") return "XYZ";
  return "";
}

// The words after the command word that it reads, joined by spaces.
std::string parameters_of(const std::vector<std::string_view>& words) {
  const std::string_view letters = parameter_letters(words.front());
  std::string text;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (letters.find(words[i].front()) == std::string_view::npos) continue;
    if (!text.empty()) text += ' ';
    text += words[i];
  }
  return text;
}

}  // namespace

void MarlinSim::write_line(std::string_view text) {
  // A line of the card is answered to nobody; what it says goes out.
  if (card_command_ && text == "ok") return;
  output_.append(text);
  output_.push_back('\n');
}

void MarlinSim::refusal_echo(std::string_view text) {
  write_line(fmt::format("echo:Unknown command: \"{}\"", text));
  write_line("ok");
}

void MarlinSim::boot(CncSim& core) {
  if (booted_) return;
  booted_ = true;
  core.input("$X\n");
  core.execute_lines();
  core.take_output();
  write_line("start");
  write_line(fmt::format("echo:{} (Vemro, carte virtuelle)", kVersion));
}

std::string MarlinSim::take_output(CncSim& core) {
  boot(core);
  return std::exchange(output_, {});
}

void MarlinSim::restart(CncSim& core) {
  core.restart_in_place();
  core.take_output();
  *this = MarlinSim{};
  boot(core);
}

void MarlinSim::on_connect(CncSim& core) {
  boot(core);
  output_.clear();
}

void MarlinSim::input(CncSim& core, std::string_view bytes) {
  boot(core);
  for (const char c : bytes) {
    if (c != '\n' && c != '\r') {
      if (line_buffer_.size() < kMaxLine) line_buffer_.push_back(c);
      continue;
    }
    std::string text;
    base::append_utf8_lossy(line_buffer_, text);
    line_buffer_.clear();
    received_line(core, i18n::trim(text));
  }
}

void MarlinSim::received_line(CncSim& core, std::string_view line) {
  if (line.empty() || halted_) return;
  if (core.setup.marlin.emergency_parser) {
    // The emergency parser acts on these as they arrive, ahead of the
    // queue; the queued line itself then does nothing.
    // It reads past a line number ("N12 M112*73").
    std::string_view command = line.substr(0, line.find(';'));
    if (command.starts_with('N')) {
      command.remove_prefix(std::min(command.find_first_not_of("0123456789", 1), command.size()));
    }
    const std::string urgent = ascii_upper(i18n::trim(command));
    if (urgent.starts_with("M112")) return kill(core);
    if (urgent.starts_with("M410")) quick_stop(core);
  }
  queue_.emplace_back(line);
}

void MarlinSim::quick_stop(CncSim& core) {
  // The quick stop also drops a move still waiting for room in the
  // planner, and the command that brought it ends with its "ok".
  const bool move_waiting =
      std::holds_alternative<Forwarded>(pending_) && core.rx.view().find('\n') != std::string_view::npos;
  core.abort_motion();
  if (move_waiting) {
    pending_ = std::monostate{};
    write_line("ok");
  }
}

void MarlinSim::pump(CncSim& core) {
  if (halted_) {
    queue_.clear();
    return;
  }
  for (;;) {
    if (std::holds_alternative<WaitIdle>(pending_)) {
      if (!core_at_rest(core)) return;
      pending_ = std::monostate{};
      write_line("ok");
    } else if (homing_waits()) {
      if (!core_at_rest(core)) return;
      auto& homing = std::get<HomingSteps>(pending_);
      homing.started = true;
      core.input(homing.steps.front() + "\n");
      homing.steps.pop_front();
      return;
    } else if (!std::holds_alternative<std::monostate>(pending_)) {
      return;
    }
    // The host's lines first: the card's are read into what room is left.
    std::string line;
    if (!queue_.empty()) {
      line = std::move(queue_.front());
      queue_.pop_front();
      card_command_ = false;
    } else if (auto card_line = next_card_line()) {
      line = std::move(*card_line);
      card_command_ = true;
    } else {
      return;
    }
    execute_command(core, line);
  }
}

bool MarlinSim::start_card_job(CncSim& core, std::string_view name) {
  boot(core);
  if (!core.setup.marlin.sd_card || card_job_ || halted_) return false;
  const SdFile* file = find_sd_file(core.setup.sd_files, name);
  if (!file) return false;
  CardJob job;
  job.size = file->content.size();
  job.lines = start_sd_job(*file).lines;
  card_job_ = std::move(job);
  return true;
}

std::optional<std::string> MarlinSim::next_card_line() {
  while (card_job_ && !card_job_->lines.empty()) {
    std::string line = std::move(card_job_->lines.front());
    card_job_->lines.pop_front();
    card_job_->read = std::min(card_job_->read + line.size() + 1, card_job_->size);
    if (card_job_->lines.empty()) {
      // The end of the file is read: the job is over, though its last
      // lines may still be in hand.
      card_job_.reset();
      write_line("Done printing file");
    }
    // Comments and empty lines never reach the queue.
    if (!normalise(line).empty()) return line;
  }
  return std::nullopt;
}

void MarlinSim::execute_command(CncSim& core, std::string_view line) {
  if (!line.starts_with('N')) return run_command(core, normalise(line));

  const auto fail = [&](std::string_view message) {
    write_line(fmt::format("Error:{}, Last Line: {}", message, last_line_));
    write_line(fmt::format("Resend: {}", last_line_ + 1));
    write_line("ok");
  };
  const std::size_t digits_end = std::min(line.find_first_not_of("0123456789", 1), line.size());
  std::int64_t number = -1;
  if (digits_end > 1) {
    if (const auto read = base::read_unsigned<std::uint64_t>(line.substr(1, digits_end - 1));
        read && *read <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      number = static_cast<std::int64_t>(*read);
    }
  }
  const std::size_t star = line.rfind('*');
  if (star == std::string_view::npos) return fail("No Checksum with line number");
  const auto sum = base::read_unsigned<std::uint8_t>(i18n::trim(line.substr(star + 1)));
  if (!sum || *sum != checksum(line.substr(0, star))) return fail("checksum mismatch");
  const std::string_view command = i18n::trim(line.substr(digits_end, star - std::min(digits_end, star)));
  if (ascii_upper(command).starts_with("M110")) {
    last_line_ = number;
  } else if (number == last_line_ + 1) {
    last_line_ = number;
  } else {
    return fail("Line Number is not Last Line Number+1");
  }
  run_command(core, normalise(command));
}

void MarlinSim::run_command(CncSim& core, std::string_view command, bool machine_coordinates) {
  const auto words = words_of(command);
  if (words.empty()) return refusal_echo("");
  const std::string_view first = words.front();
  const auto axis_settings = [&](std::uint32_t base, double factor) {
    for (std::uint32_t axis = 0; axis < 3; ++axis) {
      if (const auto value = word_value(words, "XYZ"[axis])) core.set_setting_number(base + axis, *value * factor);
    }
    write_line("ok");
  };

  if (first == "M110") {
    const auto n = word_value(words, 'N');
    last_line_ = n ? saturated(*n) : 0;
    write_line("ok");
  } else if (first == "M114") {
    write_line(position_line(core));
    write_line("ok");
  } else if (first == "M115") {
    const MarlinBuild& build = core.setup.marlin;
    write_line(
        fmt::format("FIRMWARE_NAME:{} (Vemro, carte virtuelle) SOURCE_CODE_URL:github.com/MarlinFirmware/Marlin "
                    "PROTOCOL_VERSION:1.0 MACHINE_TYPE:{} EXTRUDER_COUNT:1",
                    kVersion, build.cutter ? "CNC" : "3D Printer"));
    write_line("Cap:EEPROM:1");
    write_line("Cap:AUTOREPORT_POS:1");
    write_line(fmt::format("Cap:Z_PROBE:{:d}", build.probe));
    write_line(fmt::format("Cap:EMERGENCY_PARSER:{:d}", build.emergency_parser));
    write_line(fmt::format("Cap:SDCARD:{:d}", build.sd_card));
    write_line("Cap:ARC_SUPPORT:1");
    write_line("ok");
  } else if (first == "M27" && core.setup.marlin.sd_card) {
    if (card_job_) {
      write_line(fmt::format("SD printing byte {}/{}", card_job_->read, card_job_->size));
    } else {
      write_line("Not SD printing");
    }
    write_line("ok");
  } else if (first == "M112") {
    kill(core);  // read in turn: the build has no emergency parser
  } else if (first == "M410") {
    if (!core.setup.marlin.emergency_parser) core.abort_motion();
    write_line("ok");
  } else if (first == "M154") {
    const double s = word_value(words, 'S').value_or(0);
    autoreport_ = s > 0;
    autoreport_interval_ms_ = s * 1000;
    write_line("ok");
  } else if (first == "M400") {
    pending_ = WaitIdle{};
  } else if (one_of(first, {"M500", "M502", "M999", "M108"})) {
    write_line("ok");
  } else if (first == "M503") {
    const auto three = [&](std::uint32_t base, double divisor) {
      return fmt::format("X{:.2f} Y{:.2f} Z{:.2f}", core.setting_value(base) / divisor,
                         core.setting_value(base + 1) / divisor, core.setting_value(base + 2) / divisor);
    };
    write_line("echo:; Steps per unit:");
    write_line("echo:  M92 " + three(100, 1));
    write_line("echo:; Maximum feedrates (units/s):");
    write_line("echo:  M203 " + three(110, 60));
    write_line("echo:; Maximum Acceleration (units/s2):");
    write_line("echo:  M201 " + three(120, 1));
    write_line("ok");
  } else if (first == "M92") {
    axis_settings(100, 1);
  } else if (first == "M203") {
    axis_settings(110, 60);
  } else if (first == "M201") {
    axis_settings(120, 1);
  } else if (first == "M220") {
    const double asked = std::clamp(word_value(words, 'S').value_or(100), 10.0, 200.0);
    const int v = static_cast<int>(asked);
    std::string bytes(1, '\x90');
    int n = 100;
    for (; n + 10 <= v; n += 10) bytes.push_back('\x91');
    for (; n - 10 >= v; n -= 10) bytes.push_back('\x92');
    bytes.append(static_cast<std::size_t>(std::abs(v - n)), v > n ? '\x93' : '\x94');
    core.input(bytes);
    write_line("ok");
  } else if (first == "G28") {
    HomingSteps homing;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const char letter = "XYZ"[axis];
      if (std::any_of(words.begin() + 1, words.end(), [&](std::string_view w) { return w.front() == letter; })) {
        homing.steps.push_back(fmt::format("$H{}", letter));
        homing.axes[axis] = true;
      }
    }
    if (homing.steps.empty()) {
      homing.steps.emplace_back("$H");
      homing.axes = {true, true, true};
    }
    pending_ = std::move(homing);
  } else if (first == "G30" && core.setup.marlin.probe) {
    bed_probe(core);
  } else if (first == "G92") {
    forward(core, "G10 L20 P0 " + parameters_of(words));
  } else if (first == "G4") {
    const double seconds = word_value(words, 'S').value_or(0) + word_value(words, 'P').value_or(0) / 1000;
    forward(core, fmt::format("G4 P{:.3f}", seconds));
  } else if (first == "G10" || first == "M6") {
    refusal_echo(command);
  } else if (first == "G53" && words.size() > 1 && core.setup.marlin.cnc_coordinate_systems) {
    // The one command that runs the rest of its line as a command of its
    // own, in machine coordinates.
    run_command(core, command.substr(static_cast<std::size_t>(words[1].data() - command.data())), true);
  } else if (first.starts_with('F')) {
    forward(core, std::string(command));
  } else if (forwarded_word(first, core.setup.marlin)) {
    const std::string parameters = parameters_of(words);
    std::string text = parameters.empty() ? std::string(first) : fmt::format("{} {}", first, parameters);
    if (machine_coordinates && motion_word(first)) text.insert(0, "G53 ");
    forward(core, std::move(text));
  } else if (first.starts_with('T')) {
    // One extruder, T0.
    if (const auto tool = base::read_unsigned<std::uint32_t>(first.substr(1)); tool && *tool > 0) {
      write_line(fmt::format("echo:T{} Invalid extruder", *tool));
    }
    write_line("ok");
  } else {
    refusal_echo(command);
  }
}

void MarlinSim::forward(CncSim& core, std::string text) {
  core.input(text + "\n");
  pending_ = Forwarded{std::move(text)};
}

void MarlinSim::bed_probe(CncSim& core) {
  // Straight down from where the tool stands, the whole Z travel at most,
  // in the core's own distance mode and units.
  const double depth = core.travel()[2];
  double target = core.absolute ? core.work_position()[2] - depth : -depth;
  if (!core.metric) target /= 25.4;
  forward(core, fmt::format("G38.2 Z{:.4f} F{}", target, kBedProbeFeed));
  std::get<Forwarded>(pending_).bed_probe = true;
}

bool MarlinSim::homing_waits() const {
  const auto* homing = std::get_if<HomingSteps>(&pending_);
  return homing && !homing->started;
}

void MarlinSim::collect_core_output(CncSim& core) {
  for_each_line(core.take_output(), [&](std::string_view line) { core_line(core, line); });
}

void MarlinSim::core_line(CncSim& core, std::string_view line) {
  if (line.starts_with("ALARM:")) {
    const auto code = base::read_unsigned<std::uint8_t>(i18n::trim(line.substr(6)));
    if (!code || (*code != 4 && *code != 5)) return kill(core);
    // A probe that touched nothing. The unlock runs at once and its answer
    // is dropped, so that it cannot be taken for the next line's.
    core.input("$X\n");
    core.execute_lines();
    core.take_output();
    write_line("Error:Failed to reach target");
    if (std::holds_alternative<Forwarded>(pending_)) {
      pending_ = std::monostate{};
      write_line("ok");
    }
    return;
  }
  const bool ok = line == "ok";
  const bool error = line.starts_with("error:");
  if (auto* forwarded = std::get_if<Forwarded>(&pending_)) {
    if (ok) {
      const bool bed_probe = forwarded->bed_probe;
      pending_ = std::monostate{};
      if (bed_probe) {
        const Vec3 contact = core.probe_position - core.work_offset();
        write_line(fmt::format("Bed X: {:.2f} Y: {:.2f} Z: {:.2f}", contact[0], contact[1], contact[2]));
      }
      write_line("ok");
    } else if (error) {
      const std::string text = std::move(forwarded->text);
      pending_ = std::monostate{};
      refusal_echo(text);
    }
  } else if (auto* homing = std::get_if<HomingSteps>(&pending_); homing && homing->started && (ok || error)) {
    if (homing->steps.empty()) {
      // A homed axis is where its switch says: its G92 shift is gone.
      for (std::size_t axis = 0; axis < 3; ++axis) {
        if (!homing->axes[axis]) continue;
        core.wcs_offsets[core.wcs][axis] = 0;
        core.g92[axis] = 0;
      }
      pending_ = std::monostate{};
      write_line("ok");
    } else {
      core.input(homing->steps.front() + "\n");
      homing->steps.pop_front();
    }
  }
}

void MarlinSim::kill(CncSim& core) {
  core.abort_motion();
  core.input("M5\nM9\n");
  core.execute_lines();
  core.take_output();
  halted_ = true;
  queue_.clear();
  card_job_.reset();
  pending_ = std::monostate{};
  write_line("Error:Printer halted. kill() called!");
}

std::string MarlinSim::position_line(const CncSim& core) const {
  const Vec3 offset = core.wcs_offsets[core.wcs] + core.g92;
  const Vec3 work{core.position[0] - offset[0], core.position[1] - offset[1], core.position[2] - offset[2] - core.tlo};
  // Each axis's steps as the planner rounds them.
  Vec3 steps{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double per_unit = std::max(core.setting_value(static_cast<std::uint32_t>(100 + axis)), 1.0);
    steps[axis] = std::round(core.position[axis] * per_unit);
  }
  const auto text = [&](std::string_view first, std::string_view second, double a, double b) {
    return fmt::format("X:{:.2f} Y:{:.2f} Z:{:.2f} E:0.00 Count {}:{} {}:{} Z:{}", work[0], work[1], work[2], first,
                       saturated(a), second, saturated(b), saturated(steps[2]));
  };
  if (!core.setup.marlin.core_xy) return text("X", "Y", steps[0], steps[1]);
  // The counts are the motors' (A = X + Y, B = X - Y).
  return text("A", "B", steps[0] + steps[1], steps[0] - steps[1]);
}

void MarlinSim::slice_timers(const CncSim& core, double slice) {
  if (halted_) return;
  // Busy while the line in hand waits for anything: the moves' end, a
  // dwell, a probe, homing, or room in the planner.
  if (std::holds_alternative<std::monostate>(pending_)) {
    busy_ms_ = 0;
  } else if ((busy_ms_ += slice) >= kBusyIntervalMs) {
    busy_ms_ = 0;
    write_line("echo:busy: processing");
  }
  if (autoreport_ && (autoreport_ms_ += slice) >= autoreport_interval_ms_) {
    autoreport_ms_ = 0;
    write_line(position_line(core));
  }
}

void MarlinSim::run_for(CncSim& core, double ms) {
  boot(core);
  if (std::isfinite(ms)) {
    double remaining = std::max(ms, 0.0);
    do {
      pump(core);
      const double slice = std::min(remaining, kSliceMs);
      core.run_for(slice);
      collect_core_output(core);
      slice_timers(core, slice);
      remaining -= slice;
    } while (remaining > 1e-9);
    pump(core);
    return;
  }
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const std::size_t queued = queue_.size();
    const bool idle = std::holds_alternative<std::monostate>(pending_);
    const bool homing_waited = homing_waits();
    const std::uint64_t executed = core.lines_executed;
    pump(core);
    core.run_for(std::numeric_limits<double>::infinity());
    collect_core_output(core);
    pump(core);
    if (queue_.size() == queued && std::holds_alternative<std::monostate>(pending_) == idle &&
        homing_waits() == homing_waited && core.lines_executed == executed) {
      return;
    }
  }
}

}  // namespace vemro::virt
