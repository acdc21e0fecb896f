/*
 * Feeds the controller with lines and writes its replies. execute_lines is the pump: it runs until
 * executor_blocked stops it, takes complete host lines first and turns to the SD program when the
 * buffer holds none. A line that has to wait stays where it is, so a later call meets it again and
 * the order is kept. Dollar commands pass two stages, first those that judge the state themselves,
 * then those limited to Idle or Alarm. Host G-code goes to execute_block, and answer turns its
 * result into a reply.
 */
#include "virtual/cnc_sim.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/read_number.hpp"
#include "gcode/gcode_text.hpp"

// The line executor: takes complete lines out of the receive buffer (or
// from the SD program), answers the "$" commands itself and hands G-code
// blocks to the block interpreter.
namespace vemro::virt {

// A running cycle holds back the lines behind it, so nothing overtakes a dwell or a tool change.
// Hold and Door are absent here, which lets dollar commands through; line_must_wait deals with
// G-code in those states.
bool CncSim::executor_blocked() const {
  return reset_required || cycle.has_value() || state == CncState::Home || state == CncState::Sleep;
}

// Whether a G-code line must stay in the buffer for now: M codes, dwells
// and offset changes wait for the planner to empty, motion for a free slot.
bool CncSim::line_must_wait(std::string_view cleaned) const {
  // Hold and Door count as busy even with an empty planner, so a dwell sent during a hold is not
  // started.
  bool busy = !planner.empty() || state == CncState::Hold || state == CncState::Door;
  if (cleaned.empty() || !busy) return false;
  if (cnc::needs_empty_planner(cleaned)) return true;
  // A configured size of 0 counts as 1, the same figure write_build_info reports.
  return planner.size() >= std::max<size_t>(setup.planner_size, 1) && cnc::needs_planner_slot(cleaned);
}

// Deferred and Silent get no reply here: a deferred block, such as a dwell, is still running, and
// a silent one has raised an alarm instead.
void CncSim::answer(const BlockResult& result) {
  if (result.outcome == BlockOutcome::Done) {
    write_line("ok");
  } else if (result.outcome == BlockOutcome::Failed) {
    write_line(machine::error_line(result.error));
  }
}

void CncSim::execute_lines() {
  while (!executor_blocked()) {
    std::string_view pending = rx.view();
    // Either character ends a line, so CR LF yields the line and then an empty one. raw_empty
    // below keeps that second one from getting an ok of its own.
    size_t end = pending.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      if (!execute_sd_line()) return;
      continue;
    }
    std::string_view raw = pending.substr(0, end);
    std::string cleaned = cnc::clean_line(raw);
    // The length is taken after cleaning, so comments and blanks do not count: 79 characters pass,
    // 80 do not. While an SD job exists every non-empty host line is refused, dollar commands
    // included.
    if (cleaned.size() >= 80 || (!cleaned.empty() && sd_job)) {
      rx.consume(end + 1);
      ++lines_executed;
      write_line(machine::error_line(cleaned.size() >= 80 ? GrblError::LineTooLong : GrblError::NotIdle));
      continue;
    }
    // Returning before consume keeps the line at the front of the buffer. Dollar commands and
    // check mode skip the wait.
    if (!cleaned.starts_with('$') && state != CncState::Check && line_must_wait(cleaned)) return;
    // Read before consume, since raw is a view into the buffer; cleaned is a copy and stays valid.
    bool raw_empty = raw.empty();
    rx.consume(end + 1);
    if (cleaned.empty()) {
      if (!raw_empty) write_line("ok");  // blanks or comments only
      continue;
    }
    ++lines_executed;
    if (cleaned.starts_with('$')) {
      execute_dollar(cleaned);
    } else if (state == CncState::Jog || state == CncState::Alarm) {
      write_line(machine::error_line(GrblError::GcodeLocked));
    } else {
      answer(execute_block(cleaned));
    }
  }
}

// Runs the next line of the SD program; false when there is none to run
// now. The program's lines are never answered with "ok".
bool CncSim::execute_sd_line() {
  if (!sd_job) return false;
  if (sd_job->lines.empty()) {
    // The job outlives its last line until the planner is empty, and until then execute_lines goes
    // on refusing host lines.
    if (planner.empty()) sd_job.reset();
    return false;
  }
  std::string cleaned = cnc::clean_line(sd_job->lines.front());
  // Tested before pop_front, so a waiting line stays first in the program.
  if (line_must_wait(cleaned)) return false;
  sd_job->lines.pop_front();
  // Blank lines and dollar commands in the program are dropped uncounted; true makes the caller
  // come back for the next line.
  if (cleaned.empty() || cleaned.starts_with('$')) return true;
  ++lines_executed;
  BlockResult result = execute_block(cleaned);
  if (result.outcome == BlockOutcome::Deferred) {
    suppress_ok = true;
  } else if (result.outcome == BlockOutcome::Failed) {
    // Dropping the job discards the rest of the program, so one bad block ends it.
    sd_job.reset();
    write_line(fmt::format("[MSG:SD card job stopped: error {}]", machine::code_of(result.error)));
  }
  return true;
}

void CncSim::execute_dollar(std::string_view command) {
  if (execute_any_state_command(command)) return;
  // Everything else is taken in Idle or Alarm only.
  if (state != CncState::Idle && state != CncState::Alarm) {
    write_line(machine::error_line(GrblError::NotIdle));
    return;
  }
  execute_idle_command(command);
}

// Returns whether the command was recognised, not whether it worked: a refusal is answered here
// and still gives true. Only false passes the command on to the second stage.
bool CncSim::execute_any_state_command(std::string_view command) {
  if (command == "$") {
    write_line("[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]");
    write_line("ok");
  } else if (command == "$G") {
    write_modal_report();
    write_line("ok");
  } else if (command == "$C") {
    // The command is a switch: on from Idle, off through a soft reset, and refused in other
    // states.
    if (state == CncState::Idle) {
      state = CncState::Check;
      write_line("[MSG:Enabled]");
      write_line("ok");
    } else if (state == CncState::Check) {
      write_line("[MSG:Disabled]");
      write_line("ok");
      soft_reset();
    } else {
      write_line(machine::error_line(GrblError::NotIdle));
    }
  } else if (command == "$X") {
    if (state == CncState::Alarm) {
      // An open door keeps the alarm in place. Outside Alarm, $X changes nothing and is answered
      // with ok.
      if (door_open) {
        write_line(machine::error_line(GrblError::DoorOpen));
        return true;
      }
      write_line("[MSG:Caution: Unlocked]");
      state = CncState::Idle;
    }
    write_line("ok");
  } else if (command.starts_with("$/") && greets_as_fluid_nc()) {
    read_configuration_item(command);
  } else if (command.starts_with("$J=")) {
    if (state == CncState::Idle || state == CncState::Jog) {
      jog(command.substr(3));
    } else {
      write_line(machine::error_line(GrblError::NotIdle));
    }
  } else {
    return false;
  }
  return true;
}

// The order of the tests matters: $RST=, $F=, $SD/RUN= and $N0= all contain an equals sign and
// must be caught before the last such test takes them for a numbered setting.
void CncSim::execute_idle_command(std::string_view command) {
  if (command == "$$") {
    for (const auto& [number, text] : settings.entries()) write_line(fmt::format("${}={}", number, text));
    write_line("ok");
  } else if (command == "$#") {
    report_offsets();
    write_line("ok");
  } else if (command == "$I") {
    write_build_info();
    write_line("ok");
  } else if (command == "$F" || (command == "$SD/LIST" && greets_as_fluid_nc())) {
    list_card_files(command == "$F" ? "" : "/sd");
  } else if (command == "$N") {
    write_line(fmt::format("$N0={}", startup_lines[0]));
    write_line(fmt::format("$N1={}", startup_lines[1]));
    write_line("ok");
  } else if (command == "$H" || command == "$HX" || command == "$HY" || command == "$HZ") {
    if (settings.value(22) == 0) {
      write_line(machine::error_line(GrblError::HomingDisabled));
    } else if (door_open) {
      write_line(machine::error_line(GrblError::DoorOpen));
    } else {
      start_homing(command);  // answered when the cycle ends
    }
  } else if (command == "$SLP") {
    // Spindle and coolant go off here because executor_blocked takes no further line once the
    // state is Sleep.
    spindle_dir = 0;
    flood = false;
    mist = false;
    state = CncState::Sleep;
    write_line("[MSG:Sleeping]");
    write_line("ok");
  } else if (command == "$RST=$" || command == "$RST=#" || command == "$RST=*") {
    erase_data(command);
  } else if (command.starts_with("$F=")) {
    start_sd_file(command.substr(3));
  } else if (command.starts_with("$SD/RUN=") && greets_as_fluid_nc()) {
    start_sd_file(command.substr(8));
  } else if (command.starts_with("$N") && command.find('=') != std::string_view::npos) {
    store_startup_line(command);
  } else if (command.find('=') != std::string_view::npos) {
    store_setting(command);
  } else {
    write_line(machine::error_line(GrblError::UnknownDollarCommand));
  }
}

void CncSim::list_card_files(std::string_view folder) {
  if (setup.sd_files.empty()) {
    write_line(machine::error_line(GrblError::UnknownDollarCommand));
    return;
  }
  for (const SdFile& file : setup.sd_files) write_line(file_list_line(file, folder));
  write_line("ok");
}

// Only three spellings arrive here, so each test excludes one: $ resets the settings, # the work
// offsets and the G28 and G30 points, * both. The G92 offset and the tool length are left alone.
void CncSim::erase_data(std::string_view command) {
  if (command != "$RST=#") settings.reset_to_defaults();
  if (command != "$RST=$") {
    wcs_offsets = {};
    g28 = {};
    g30 = {};
    wco_countdown = 0;
  }
  write_line("ok");
}

// Only stores the job, so the ok answers the start and not the end; execute_sd_line feeds the
// lines later. The name arrives upper-cased and without white space, because clean_line has been
// over the whole command.
void CncSim::start_sd_file(std::string_view name) {
  if (setup.sd_files.empty()) {
    write_line(machine::error_line(GrblError::UnknownDollarCommand));
  } else if (state == CncState::Alarm) {
    write_line(machine::error_line(GrblError::GcodeLocked));
  } else if (const SdFile* file = find_sd_file(setup.sd_files, name)) {
    sd_job = start_sd_job(*file);
    write_line("ok");
  } else {
    write_line(machine::error_line(GrblError::UnknownDollarCommand));
  }
}

void CncSim::store_startup_line(std::string_view command) {
  size_t equals = command.find('=');
  // For $N0=G21 the equals sign is at position 3, so one character from position 2 gives the index
  // 0, and G21 is the block.
  std::optional<uint32_t> index = base::read_unsigned<uint32_t>(command.substr(2, equals - 2));
  if (!index || *index > 1) {
    write_line(machine::error_line(GrblError::UnknownDollarCommand));
    return;
  }
  std::string_view block = command.substr(equals + 1);
  // An empty text skips both this parse and the run below. Whatever the parser finds wrong, the
  // answer is the same error.
  if (!block.empty() && !cnc::parse_block(block)) {
    write_line(machine::error_line(GrblError::ExpectedCommandLetter));
    return;
  }
  // GRBL stores a line only when idle, and runs it at once to check it: a
  // line that moves moves now.
  if (state != CncState::Idle) {
    write_line(machine::error_line(GrblError::NotIdle));
    return;
  }
  const BlockResult result = block.empty() ? BlockResult{} : execute_block(block);
  // Deferred and silent results are stored too; only a failed one keeps the old line. The text is
  // copied because block is a view into the command.
  if (result.outcome != BlockOutcome::Failed) startup_lines[*index] = std::string(block);
  answer(result);
}

// Writes one reply on each path and changes a setting only in the last branch, after every check
// has passed. For $110=500 the equals sign is at 4, so three characters from position 1 give the
// number 110.
void CncSim::store_setting(std::string_view command) {
  size_t equals = command.find('=');
  std::optional<uint32_t> number = base::read_unsigned<uint32_t>(command.substr(1, equals - 1));
  if (!number) {
    write_line(machine::error_line(GrblError::UnknownDollarCommand));
    return;
  }
  std::string_view typed = command.substr(equals + 1);
  std::optional<double> value = base::read_decimal(typed);
  if (!value) {
    write_line(machine::error_line(GrblError::BadNumber));
  } else if (!settings.contains(*number)) {
    write_line(machine::error_line(GrblError::UnknownDollarCommand));
  } else if (*value < 0) {
    write_line(machine::error_line(GrblError::NegativeValue));
  } else if (greets_as_fluid_nc()) {
    // FluidNC's numbered settings are views of its configuration file.
    write_line(machine::error_line(GrblError::ReadOnlySetting));
  } else if (*number == 20 && *value != 0 && settings.value(22) == 0) {
    write_line(machine::error_line(GrblError::SoftLimitsWithoutHoming));  // soft limits need homing
  } else if (*number == 0 && *value < 3) {
    write_line(machine::error_line(GrblError::StepPulseTooShort));  // step pulse shorter than 3 µs
  } else {
    settings.set_text(*number, SettingTable::typed_text(*value, typed));
    write_line("ok");
  }
}

void CncSim::read_configuration_item(std::string_view command) {
  // The upper-case line the executor hands over; FluidNC reads the path
  // in any case and answers it in its own.
  constexpr std::string_view kAxes = "XYZ";
  constexpr std::string_view kPrefix = "$/AXES/";
  // The length is tested before the letter is read, as the command may be as short as $/ alone. In
  // $/AXES/Y/HOMING/MPOS_MM the letter at position 7 gives axis 1, and rest begins at the slash
  // after it.
  const std::size_t axis = command.size() > kPrefix.size() ? kAxes.find(command[kPrefix.size()]) : kAxes.npos;
  const std::string_view rest = axis == kAxes.npos ? std::string_view{} : command.substr(kPrefix.size() + 1);
  if (!command.starts_with(kPrefix) || axis == kAxes.npos ||
      (rest != "/HOMING/MPOS_MM" && rest != "/HOMING/POSITIVE_DIRECTION")) {
    write_line(machine::error_line(GrblError::UnknownDollarCommand));
    return;
  }
  const char letter = static_cast<char>(kAxes[axis] - 'X' + 'x');
  const int index = static_cast<int>(axis);
  if (rest == "/HOMING/MPOS_MM") {
    write_line(fmt::format("$/axes/{}/homing/mpos_mm={:.3f}", letter, setup.grbl.homing_mpos[index]));
  } else {
    write_line(fmt::format("$/axes/{}/homing/positive_direction={}", letter,
                           homes_towards_negative(index) ? "false" : "true"));
  }
  write_line("ok");
}

// Checks the whole jog before queueing its single move. G20, G21, G90 and G91 count for this line
// only and are not stored. Any parse error is answered as InvalidJog.
void CncSim::jog(std::string_view text) {
  auto parsed = cnc::parse_block(text);
  if (!parsed) {
    write_line(machine::error_line(GrblError::InvalidJog));
    return;
  }
  const cnc::ParsedBlock& block = *parsed;
  bool refused = block.motion || block.non_modal || block.plane || block.inverse_time || block.wcs ||
                 block.dynamic_tlo || block.flow || block.spindle || !block.coolant.empty();
  for (char letter : std::string_view("HIJKLPRST")) refused = refused || block.words.has(letter);
  if (refused) {
    write_line(machine::error_line(GrblError::InvalidJog));
    return;
  }
  auto jog_feed = block.words.get('F');
  // The stored feed is not used instead, so each jog must bring its own F.
  if (!jog_feed) {
    write_line(machine::error_line(GrblError::FeedRateUndefined));
    return;
  }
  if (!block.words.has_axis()) {
    write_line(machine::error_line(GrblError::NoAxisWords));
    return;
  }
  bool jog_absolute = block.absolute.value_or(absolute);
  bool jog_metric = block.metric.value_or(metric);
  Vec3 target = block_target(block.words, jog_absolute, jog_metric, block.g53);
  // Unlike run_motion, a target out of range is answered with an error and raises no alarm.
  if (outside_soft_limits(target)) {
    write_line(machine::error_line(GrblError::JogBeyondTravel));
    return;
  }
  // The feed goes in as mm/min: F10 in inches becomes 254.
  queue_move(target, *jog_feed * (jog_metric ? 1.0 : 25.4), BlockKind::Jog, block.words);
  write_line("ok");
}

void CncSim::write_modal_report() {
  const std::string_view motion = gcode::motion_code(motion_mode, probe_mode);
  int spindle = spindle_dir == 1 ? 3 : spindle_dir == 2 ? 4 : 5;
  std::string_view coolant = flood && mist ? "M7 M8" : flood ? "M8" : mist ? "M7" : "M9";
  // feed is kept in mm/min, so in inches a stored 254 prints as F10. wcs counts from 0 for G54,
  // and the plane's enum value is printed as its G number, so those values must stay the G
  // numbers.
  write_line(fmt::format("[GC:{} G{} G{} {} {} {} M{} {} T{} F{} S{}]", motion, 54 + wcs, static_cast<int>(plane),
                         metric ? "G21" : "G20", absolute ? "G90" : "G91", inverse_time ? "G93" : "G94", spindle,
                         coolant, tool, gcode::format_number(feed / (metric ? 1.0 : 25.4)),
                         gcode::format_number(spindle_rpm)));
}

void CncSim::report_offsets() {
  double factor = report_unit_factor();
  for (int i = 0; i < 6; ++i) write_line(fmt::format("[G{}:{}]", 54 + i, triple_text(wcs_offsets[i], factor)));
  write_line(fmt::format("[G28:{}]", triple_text(g28, factor)));
  write_line(fmt::format("[G30:{}]", triple_text(g30, factor)));
  write_line(fmt::format("[G92:{}]", triple_text(g92, factor)));
  // The factor is millimetres per reported unit, hence the division.
  write_line(fmt::format("[TLO:{:.3f}]", tlo / factor));
  write_line(fmt::format("[PRB:{}:{}]", triple_text(probe_position, factor), probe_succeeded ? 1 : 0));
  if (setup.atc_fitted) {
    // Starts at 1, the lowest P that refuse_block accepts for a tool table entry, and stops at the
    // slot count or the end of the table, whichever comes first.
    for (uint32_t t = 1; t <= setup.atc_slots && t < tool_offsets.size(); ++t) {
      write_line(fmt::format("[T:{}|{}|0.000]", t, triple_text({0, 0, tool_offsets[t]}, factor)));
    }
  }
}

void CncSim::write_build_info() {
  // FluidNC names itself in its version line, which is all a host that got
  // no greeting (over Telnet) has to tell it by.
  write_line(greets_as_fluid_nc() ? "[VER:3.7.8 FluidNC v3.7.8:]" : "[VER:1.1h.20190825:Vemro]");
  // The letters in GRBL's order: Z where homing forces the origin.
  write_line(fmt::format("[OPT:VNM{}H,{},{}]", forces_origin() ? "Z" : "", std::max<size_t>(setup.planner_size, 1),
                         kReceiveBufferSize));
  // The list serves twice: it fills the NEWOPT line, and a non-empty list brings out the grblHAL
  // lines even when grbl_hal is not set.
  std::vector<std::string_view> options;
  if (!setup.sd_files.empty()) options.push_back("SD");
  if (setup.atc_fitted) {
    options.push_back("TC");
    options.push_back("ATC");
  }
  // grblHAL's own lines: FluidNC sends neither.
  if ((setup.grbl.grbl_hal || !options.empty()) && !greets_as_fluid_nc()) {
    // With grbl_hal set but no options, the firmware line is written alone.
    if (!options.empty()) write_line(fmt::format("[NEWOPT:{}]", fmt::join(options, ",")));
    write_line("[FIRMWARE:grblHAL]");
  }
}

}  // namespace vemro::virt
