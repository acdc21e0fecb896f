/*
 * Holds what is known of the controller and updates it from both directions of the link. The read
 * functions take in reports, settings and messages; the note and accept functions follow the lines
 * sent and their answers; homing, alarms and restarts decide whether the position still counts.
 * The const functions then combine these facts into offsets, limits and a position context. Two
 * pairs of state need care: the expected modal state hides the reported one until a new report
 * arrives, and a changed work offset stays distrusted until its lines are answered and a report
 * carries it again.
 */
#include "machine/controller_view.hpp"

#include <algorithm>

#include "base/ascii_case.hpp"
#include "base/read_number.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "gcode/read_number.hpp"
#include "i18n/trim.hpp"

namespace vemro::machine {

namespace {

// The value of a report field ("MPos:1,2,3" for key "MPos"), when the
// report holds it.
std::optional<std::string_view> report_field(std::string_view inner, std::string_view key) {
  // The search starts at the first bar, so the state name before it is never taken for a field. In
  // "Idle|MPos:1,2,3|FS:0,0" the key "MPos" gives "1,2,3".
  std::size_t start = inner.find('|');
  while (start != std::string_view::npos) {
    const std::size_t end = inner.find('|', start + 1);
    const std::string_view field =
        inner.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    // The colon must follow the key directly, so a longer name that merely begins with the key
    // does not match.
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':') {
      return field.substr(key.size() + 1);
    }
    start = end;
  }
  return std::nullopt;
}

bool has_three_numbers(std::optional<std::string_view> value) { return value && read_float_list(*value).count >= 3; }

// The i-th piece of a list separated by ',', when there is one.
std::optional<std::string_view> piece(std::string_view list, std::size_t index) {
  for (std::size_t i = 0;; ++i) {
    const std::size_t comma = list.find(',');
    // Without a comma the rest of the list is the piece, so index 0 always gives a result, even
    // for an empty list.
    if (i == index) return list.substr(0, comma);
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

ControllerView::ControllerView(FirmwareFamily family) { follow_family(family); }

void ControllerView::count_line(bool acknowledgement) {
  ++lines_received_;
  // The count has already gone up, so an acknowledgement counts itself. Reports are marked with
  // the same counter, which makes the two marks comparable.
  if (acknowledgement) lines_at_last_ack_ = lines_received_;
}

void ControllerView::read_status_report(std::string_view inner) {
  status_.parse(inner, unit_factor());
  if (status_.state.kind != GrblState::Alarm) halting_alarm_.reset();
  // Without an offset from the status, the position that the report leaves out has to come from
  // the stored parameters or be dropped.
  if (!status_.work_offset) forget_unknown_work_position(inner);
  lines_at_last_report_ = lines_received_;
  // While an offset-changing line is unanswered, the report may have been made before the
  // controller carried it out. With two such lines sent and one answered, the count is 1 and the
  // offset stays marked as changed.
  if (inner.find("WCO:") != std::string_view::npos && offset_lines_unanswered_ == 0) offsets_changed_ = false;
  if (status_.buffer) {
    // Keeps the highest count ever seen, since a later report can show fewer: 15 and then 3 leaves
    // 15.
    planner_blocks_seen_ = std::max(planner_blocks_seen_.value_or(0), status_.buffer->planner_blocks);
  }
}

void ControllerView::forget_unknown_work_position(std::string_view report) {
  const auto offset = offset_from_parameters();
  if (has_three_numbers(report_field(report, "MPos"))) {
    // A missing offset is not taken as zero: the work position becomes unknown, rather than wrong
    // by the whole offset.
    if (!offset || !status_.machine_position) {
      status_.work_position.reset();
      return;
    }
    Axes work = *status_.machine_position;
    // Work is machine minus offset: machine X 100 with offset 30 gives work X 70. The WPos branch
    // below adds the offset to go the other way.
    for (std::size_t i = 0; i < 3; ++i) work[i] -= (*offset)[i];
    status_.work_position = work;
  } else if (has_three_numbers(report_field(report, "WPos"))) {
    if (!offset || !status_.work_position) {
      status_.machine_position.reset();
      return;
    }
    Axes machine = *status_.work_position;
    for (std::size_t i = 0; i < 3; ++i) machine[i] += (*offset)[i];
    status_.machine_position = machine;
  }
}

std::optional<ParameterLine> ControllerView::read_parameter_line(std::string_view line) {
  return offsets::parse_parameter_line(offsets_, line, unit_factor());
}

bool ControllerView::read_parser_state(std::string_view line) {
  if (!line.starts_with("[GC:")) return false;
  auto modal = gcode::ModalState::from_gc_report(line);
  // A report that cannot be parsed leaves the earlier modal state and the expectations untouched.
  if (!modal) return false;
  reported_modal_ = std::move(modal);
  expected_modal_.reset();
  // The report answers a "$G" that the controller read after every line
  // sent before it, whose answers have all come: the lines still in flight
  // count as their answers come.
  inches_ = !reported_modal_->metric;
  incremental_ = !reported_modal_->absolute;
  inverse_time_ = reported_modal_->inverse_time;
  return true;
}

bool ControllerView::read_setting_line(std::string_view line) {
  // The first character is dropped without being checked, so the line must not be empty.
  // "$110=5000" stores "5000" under 110; a second "=" would remain part of the value.
  const std::string_view rest = line.substr(1);
  const std::size_t equals = rest.find('=');
  if (equals == std::string_view::npos) return false;
  const auto number = base::read_unsigned<std::uint32_t>(i18n::trim(rest.substr(0, equals)));
  if (!number) return false;
  settings_.insert_line(*number, rest.substr(equals + 1));
  return true;
}

bool ControllerView::read_configuration_line(std::string_view line) {
  constexpr std::string_view kPrefix = "$/axes/";
  const std::size_t equals = line.find('=');
  if (!base::starts_with_ignoring_ascii_case(line, kPrefix) || equals == std::string_view::npos || line.size() < kPrefix.size() + 1) return false;
  const std::size_t axis = std::string_view("xyz").find(base::ascii_lower(line[kPrefix.size()]));
  if (axis == std::string_view::npos) return false;
  // The length cannot wrap below zero: the prefix holds no "=", and an "=" right after it has
  // already failed as an axis letter. "$/axes/x/homing/mpos_mm=5" gives "/homing/mpos_mm" for axis
  // 0.
  const std::string_view item = line.substr(kPrefix.size() + 1, equals - kPrefix.size() - 1);
  const std::string_view value = i18n::trim(line.substr(equals + 1));
  FluidNcHoming& homing = fluid_homing_[axis];
  if (base::equals_ignoring_ascii_case(item, "/homing/mpos_mm")) {
    homing.mpos_mm = base::read_decimal(value);
  } else if (base::equals_ignoring_ascii_case(item, "/homing/positive_direction")) {
    if (base::equals_ignoring_ascii_case(value, "true")) {
      homing.positive_direction = true;
    } else if (base::equals_ignoring_ascii_case(value, "false")) {
      homing.positive_direction = false;
    } else {
      // An unreadable direction clears the earlier one, so that stale data is not used to place
      // the machine's space.
      homing.positive_direction.reset();
    }
  } else {
    return false;
  }
  return true;
}

void ControllerView::read_version(std::string_view text) {
  if (text.find("FluidNC") != std::string_view::npos) kind_ = ControllerKind::FluidNc;
  // The text must have at least four characters, or substr throws. "VER:1.1h:" leaves "1.1h" once
  // the trailing colons are gone.
  std::string_view version = text.substr(4);
  while (version.ends_with(':')) version.remove_suffix(1);
  version_ = std::string(version);
}

std::optional<std::uint64_t> ControllerView::read_build_options(std::string_view text) {
  const std::string_view options = text.substr(4);
  build_options_ = std::string(i18n::trim(*piece(options, 0)));
  build_info_read_ = true;
  std::optional<std::uint64_t> receive_buffer;
  if (const auto rx = piece(options, 2)) {
    if (const auto bytes = base::read_unsigned<std::uint64_t>(i18n::trim(*rx))) {
      // Bounds the announced size before taking one byte off: 128 gives 127, 10 gives 63 and 99999
      // gives 16383. A missing or unreadable size returns none.
      receive_buffer = std::clamp<std::uint64_t>(*bytes, 64, 16384) - 1;
    }
  }
  if (const auto blocks_text = piece(options, 1)) {
    if (const auto blocks = base::read_unsigned<std::uint32_t>(i18n::trim(*blocks_text)); blocks && *blocks > 0) {
      planner_blocks_reported_ = std::min<std::uint32_t>(*blocks, 100000);
    }
  }
  return receive_buffer;
}

bool ControllerView::read_extension_line(std::string_view text) {
  if (text.size() >= 7 && text.starts_with("NEWOPT:")) {
    kind_ = ControllerKind::GrblHal;
    capabilities_ = extensions::parse_newopt(text.substr(7));
    return true;
  }
  if (auto file = extensions::parse_file_line(text)) {
    sd_files_.push_back(std::move(*file));
    return true;
  }
  if (auto description = extensions::parse_setting_line(text)) {
    // The number is still readable on the left, because std::move only casts and the assignment
    // itself comes last. A second description of the same number replaces the first.
    setting_descriptions_[description->number] = std::move(*description);
    return true;
  }
  return false;
}

void ControllerView::read_greeting(std::string_view line, FirmwareFamily family) {
  if (family == FirmwareFamily::Grbl) {
    if (line.find("FluidNC") != std::string_view::npos) {
      kind_ = ControllerKind::FluidNc;
    } else if (line.starts_with("GrblHAL")) {
      kind_ = ControllerKind::GrblHal;
    } else if (!(kind_ == ControllerKind::GrblHal && version_)) {
      kind_ = ControllerKind::Grbl;
    }
  } else {
    follow_family(family);
  }
  message_box_.reset();
  halting_alarm_.reset();
  // A board's file does not survive its restart.
  board_file_over();
  // What was sent before the restart is answered no more.
  offset_lines_unanswered_ = 0;
  inches_ = false;
  incremental_ = false;
  inverse_time_ = false;
}

void ControllerView::follow_family(FirmwareFamily family) {
  switch (family) {
    case FirmwareFamily::Smoothieware: kind_ = ControllerKind::Smoothieware; break;
    case FirmwareFamily::Marlin: kind_ = ControllerKind::Marlin; break;
    case FirmwareFamily::Duet: kind_ = ControllerKind::Duet; break;
    // Several kinds share this family, so it settles nothing: the kind stays as it was until a
    // greeting or another line tells them apart.
    case FirmwareFamily::Grbl: break;
  }
}

bool ControllerView::homing_done(std::optional<std::size_t> axis) {
  const bool all_before = axis_homed_[0] && axis_homed_[1] && axis_homed_[2];
  if (axis) {
    axis_homed_[*axis] = true;
  } else {
    axis_homed_ = {true, true, true};
  }
  homed_ = axis_homed_[0] && axis_homed_[1] && axis_homed_[2];
  if (homed_) {
    position_lost_ = false;
    unhomed_since_restart_ = false;
  }
  // True only when this call completes the set: with X and Y homed, homing Z returns true, and
  // homing Z again returns false.
  return homed_ && !all_before;
}

void ControllerView::alarm(bool loses_position) {
  status_.state.kind = GrblState::Alarm;
  in_alarm_ = true;
  if (loses_position) lose_position();
  // Dropped even when the position is kept, since a halted move may never reach its expected end.
  expected_position_.reset();
}

void ControllerView::lose_position() {
  position_lost_ = true;
  homed_ = false;
  axis_homed_ = {};
  work_zero_set_ = {};
  expected_position_.reset();
}

void ControllerView::board_restarted() {
  lose_position();
  // Set apart from the lost position: this mark goes once all three axes are homed, and until then
  // work_zero_known() asks for a zero on each axis.
  unhomed_since_restart_ = true;
}

bool ControllerView::work_zero_known() const {
  return !unhomed_since_restart_ || std::ranges::all_of(work_zero_set_, [](bool set) { return set; });
}

void ControllerView::reset_sent() {
  forget_expectations();
  offset_lines_unanswered_ = 0;
  // GRBL and its kin start afresh in G54; a Smoothieware board keeps its
  // work system, which a zero asked before its modes are read again must
  // not take for G54.
  if (kind_ != ControllerKind::Smoothieware) reported_modal_.reset();
  in_alarm_ = false;
}

void ControllerView::note_sent_line(std::string_view line) {
  // The work offset last reported may be out of date until a report brings
  // it again, once the line is answered.
  if (gcode::line_changes_offsets(line)) {
    offsets_changed_ = true;
    ++offset_lines_unanswered_;
  }
}

void ControllerView::note_answered_line(std::string_view line) {
  // Must use the same test as note_sent_line(), or the count would never return to 0. The guard
  // covers an answer that arrives after a reset has cleared the count.
  if (offset_lines_unanswered_ > 0 && gcode::line_changes_offsets(line)) --offset_lines_unanswered_;
}

void ControllerView::note_work_zero(std::string_view line) {
  std::vector<gcode::Word> words;
  if (!gcode::parse_words(gcode::strip_comments(line), words)) return;
  const auto has = [&](char32_t letter, std::uint32_t code) {
    return std::ranges::any_of(words, [&](const gcode::Word& w) { return w.is(letter, code); });
  };
  if ((has('G', 10) && (has('L', 2) || has('L', 20))) || has('G', 92)) {
    for (const gcode::Word& word : words) {
      // Only the axes named in the line count as set: "G10 L20 P1 X0 Y0" marks X and Y and leaves
      // Z unknown.
      if (word.letter >= 'X' && word.letter <= 'Z') work_zero_set_[word.letter - 'X'] = true;
    }
  }
}

void ControllerView::accept_modes(const LineModes& modes) {
  inches_ = modes.inches.value_or(inches_);
  incremental_ = modes.incremental.value_or(incremental_);
  inverse_time_ = modes.inverse_time.value_or(inverse_time_);
  // Modes absent from the line keep their values above; a work system is copied into both modal
  // states, so that whichever modal_state() returns agrees.
  if (!modes.work_system) return;
  if (reported_modal_) reported_modal_->work_system = *modes.work_system;
  if (expected_modal_) expected_modal_->work_system = *modes.work_system;
}

void ControllerView::expect(std::optional<Axes> position, std::optional<gcode::ModalState> modal) {
  expected_position_ = std::move(position);
  expected_modal_ = std::move(modal);
}

void ControllerView::expect_put_back(const UserModes& modes) {
  if (!expected_modal_) return;
  if (modes.inches) expected_modal_->metric = false;
  // Inverted because the modal state stores absolute where the user's modes store incremental.
  if (modes.incremental) expected_modal_->absolute = !*modes.incremental;
  if (modes.inverse_time) expected_modal_->inverse_time = true;
}

std::optional<MessageBox> ControllerView::read_message_box(std::string_view text) {
  text = i18n::trim(text);
  auto box = text.empty() ? std::nullopt : MessageBox::parse(text);
  if (!box) {
    message_box_.reset();
    return std::nullopt;
  }
  // The same sequence number means a box already announced, so nothing is returned for it. Once a
  // box has been cleared, the same number counts as new again.
  if (message_box_ && message_box_->seq == box->seq) return std::nullopt;
  message_box_ = box;
  return box;
}

std::optional<gcode::ModalState> ControllerView::modal_state() const {
  return expected_modal_ ? expected_modal_ : reported_modal_;
}

std::optional<std::uint32_t> ControllerView::planner_blocks() const {
  if (planner_blocks_reported_ && planner_blocks_seen_) {
    // The larger figure wins: 15 announced and 16 seen gives 16.
    return std::max(*planner_blocks_reported_, *planner_blocks_seen_);
  }
  return planner_blocks_reported_ ? planner_blocks_reported_ : planner_blocks_seen_;
}

std::optional<Axes> ControllerView::offset_from_parameters() const {
  const auto modal = modal_state();
  if (!modal) return std::nullopt;
  return offset_of_system(modal->work_system);
}

std::optional<Axes> ControllerView::offset_of_system(int system) const {
  if (system < 1 || system > 6) return std::nullopt;
  const auto& row = offsets_.work_systems[static_cast<std::size_t>(system - 1)];
  // A system whose offset was never read gives none, while a missing G92 or tool length below
  // simply adds nothing. With Z -50 in the row, 5 in G92 and a tool offset of 2, Z becomes -43.
  if (!row) return std::nullopt;
  Axes offset = *row;
  if (offsets_.g92) {
    for (std::size_t i = 0; i < 3; ++i) offset[i] += (*offsets_.g92)[i];
  }
  if (offsets_.tool_length_offset) offset[2] += *offsets_.tool_length_offset;
  return offset;
}

SpaceFacts ControllerView::space_facts() const {
  return SpaceFacts{.kind = kind_,
                    .travel = settings_.travel(),
                    .build_info_read = build_info_read_,
                    .build_options = build_options_,
                    .homing_setting = settings_.number(22),
                    .homing_direction = settings_.number(23),
                    .fluid_homing = fluid_homing_};
}

std::optional<double> ControllerView::known_z_top() const {
  // Unless the machine is homed or has soft limits on, its coordinates have no dependable tie to
  // the real top.
  if (!homed_ && !settings_.soft_limits()) return std::nullopt;
  if (!reports_travel(kind_)) return 0.0;
  const auto space = machine_space();
  if (!space) return std::nullopt;
  return (*space)[2].high;
}

PositionContext ControllerView::position_context() const {
  PositionContext context;
  context.machine_position = status_.machine_position;
  // A line sent since the last reported offset may have moved the work
  // zero: the old offset would place the target wrong.
  if (!offsets_changed_) {
    if (status_.work_offset) {
      context.work_offset = status_.work_offset;
    } else if (status_.machine_position && status_.work_position) {
      const Axes& m = *status_.machine_position;
      const Axes& w = *status_.work_position;
      // The inverse of the work position formula: machine 100 and work 70 give an offset of 30.
      context.work_offset = Axes{m[0] - w[0], m[1] - w[1], m[2] - w[2]};
    }
  }
  context.travel = settings_.travel();
  context.space = machine_space();
  context.homing_pull_off = settings_.homing_pull_off();
  context.state = status_.state;
  context.kind = kind_;
  context.homed = homed_;
  context.homing_enabled = settings_.homing_enabled();
  context.halting_alarm = halting_alarm_;
  return context;
}

std::uint8_t ControllerView::work_system_index() const {
  if (!reported_modal_) return 0;
  const int system = reported_modal_->work_system;
  // The result counts from 0, so system 1 gives 0; an unknown or out-of-range system gives 0 as
  // well and cannot be told apart from it.
  return system >= 1 && system <= 6 ? static_cast<std::uint8_t>(system - 1) : 0;
}

}  // namespace vemro::machine
