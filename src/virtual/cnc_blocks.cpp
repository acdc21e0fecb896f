/*
 * Carries out one cleaned G-code line at a time. execute_block parses the line, settles the modes
 * it runs in, refuses what is not allowed and then changes the machine step by step. The stages
 * share the machine's members: targets and offsets are worked out from planned_end in millimetres,
 * and modal values such as feed, wcs and tlo carry over to later blocks. The order matters,
 * because the work system and tool length must be in place before offsets or targets are computed
 * from them. The BlockResult tells the caller whether to answer now, later or not at all.
 */
#include "virtual/cnc_sim.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/saturating_cast.hpp"

// The G-code block interpreter: checks a parsed block as GRBL does, then
// turns it into modal changes, offsets, dwells, tool changes, probing and
// queued motion. Nothing changes before the checks have passed; a later
// failure leaves in place what the block had already changed, as the
// firmware does.
namespace vemro::virt {

namespace {

BlockResult failed(GrblError error) { return {BlockOutcome::Failed, error}; }

// The digit must match too, which keeps G28 (28, 0) and G28.1 (28, 1) apart; a block without a
// code matches nothing.
bool is_code(const std::optional<cnc::Code>& code, uint32_t number, uint32_t digit) {
  return code && code->number == number && code->digit == digit;
}

// A P or H word used as an index: negative values count as 0.
size_t as_index(double value) { return base::saturating_cast<uint32_t>(value); }

}  // namespace

// Works out the end point in machine millimetres; an axis without a word keeps its planned_end
// value. Absolute words add the work offset, the G92 offset and, for Z alone, the tool length:
// with a work offset of 100, no G92 and inches, X2 gives 100 + 50.8 = 150.8.
Vec3 CncSim::block_target(const cnc::ValueWords& words, bool is_absolute, bool is_metric, bool g53) const {
  double unit = is_metric ? 1.0 : 25.4;
  Vec3 target = planned_end;
  const char letters[] = {'X', 'Y', 'Z'};
  for (int axis = 0; axis < 3; ++axis) {
    auto value = words.get(letters[axis]);
    if (!value) continue;
    // G53 wins over both absolute and relative mode and skips the offsets, but the inch factor
    // still applies.
    if (g53) {
      target[axis] = *value * unit;
    } else if (is_absolute) {
      target[axis] = wcs_offsets[wcs][axis] + g92[axis] + *value * unit + (axis == 2 ? tlo : 0.0);
    } else {
      target[axis] = planned_end[axis] + *value * unit;
    }
  }
  return target;
}

// The modes a block runs in: its own, else the modal state's.
struct CncSim::BlockModes {
  bool check_mode = false;  // $C: nothing moves
  bool metric = true;
  bool absolute = true;
  bool inverse_time = false;
  gcode::Motion motion = gcode::Motion::G0;
  uint8_t probe_mode = 0;
  double unit = 1.0;       // mm per word unit
  double feed_rate = 0.0;  // mm/min, or 1/min in inverse time
  bool has_axis = false;
  bool axis_command = false;    // the axis words belong to a non-modal command
  bool axes_to_motion = false;  // the axis words make a move
  bool g10_l1 = false;          // a tool table entry
};

CncSim::BlockModes CncSim::block_modes(const cnc::ParsedBlock& block) const {
  const cnc::ValueWords& words = block.words;
  BlockModes modes;
  modes.check_mode = state == CncState::Check;
  modes.metric = block.metric.value_or(metric);
  modes.absolute = block.absolute.value_or(absolute);
  modes.inverse_time = block.inverse_time.value_or(inverse_time);
  modes.motion = block.motion.value_or(motion_mode);
  // A block that names its own motion brings its own probe digit; otherwise the stored digit goes
  // with the inherited mode.
  modes.probe_mode = block.motion ? block.probe_mode : probe_mode;
  modes.unit = modes.metric ? 1.0 : 25.4;
  const auto f_word = words.get('F');
  // In inverse time F is neither scaled nor inherited: a missing F becomes 0, and refuse_block
  // then turns down any move but G0. Otherwise F10 in inches becomes 254 mm/min, and a missing F
  // takes the stored feed.
  modes.feed_rate = f_word ? (modes.inverse_time ? *f_word : *f_word * modes.unit) : (modes.inverse_time ? 0.0 : feed);
  modes.has_axis = words.has_axis();
  // These codes take the axis words for themselves, so an inherited G1 does not move on them.
  // G28.1, G30.1, G92.1 and G49 are not among them: axis words beside those still make a move.
  modes.axis_command = is_code(block.non_modal, 10, 0) || is_code(block.non_modal, 28, 0) ||
                       is_code(block.non_modal, 30, 0) || is_code(block.non_modal, 92, 0) || block.dynamic_tlo == true;
  modes.axes_to_motion = modes.has_axis && !modes.axis_command;
  modes.g10_l1 = is_code(block.non_modal, 10, 0) && words.get('L') == 1.0;
  return modes;
}

// Makes the checks that need both the block and its modes, and changes nothing. The first check
// that fails decides the error number, so their order shows in the answers.
std::optional<GrblError> CncSim::refuse_block(const cnc::ParsedBlock& block, const BlockModes& modes) const {
  using gcode::Motion;
  const cnc::ValueWords& words = block.words;
  // Only a motion word in the block itself conflicts: G1 G92 X0 is refused, while G92 X0 under a
  // stored G1 passes.
  if (modes.has_axis && block.motion && modes.axis_command) return GrblError::AxisWordsConflict;
  const bool moving = modes.axes_to_motion;
  if (moving && block.g53 && modes.motion != Motion::G0 && modes.motion != Motion::G1) {
    return GrblError::G53NeedsG0OrG1;
  }
  if (moving && modes.motion == Motion::Cancel) return GrblError::UnusedAxisWords;
  if (moving && modes.motion != Motion::G0 && !(modes.feed_rate > 0)) return GrblError::FeedRateUndefined;
  if (const auto f_word = words.get('F'); f_word && *f_word < 0) return GrblError::NegativeValue;

  if (setup.atc_fitted) {
    const double slots = setup.atc_slots;
    auto out_of_table = [&](char letter) {
      auto v = words.get(letter);
      return v && !(*v >= 0 && *v <= slots);
    };
    if (out_of_table('T') || out_of_table('H')) return GrblError::ValueTooLarge;
    // set_offsets reads the P of a tool table entry without testing for it and relies on this
    // check. Entries start at 1, although T0 and H0 are accepted above.
    if (modes.g10_l1) {
      auto p = words.get('P');
      if (!p || !(*p >= 1 && *p <= slots)) return GrblError::ValueTooLarge;
    }
  } else if (block.m6 || block.g43 || words.has('H')) {
    return GrblError::UnsupportedCommand;
  }
  return std::nullopt;
}

std::optional<GrblError> CncSim::apply_block_modes(const cnc::ParsedBlock& block, const BlockModes& modes) {
  const cnc::ValueWords& words = block.words;
  // An inverse-time F belongs to its own block, so the stored mm/min feed survives a stretch of
  // G93 and is used again after G94.
  if (!modes.inverse_time) feed = modes.feed_rate;
  if (auto s = words.get('S')) {
    if (*s < 0) return GrblError::NegativeValue;
    spindle_rpm = *s;
    ov_countdown = 0;
  }
  if (auto t = words.get('T')) tool = static_cast<uint32_t>(*t);
  if (block.spindle) {
    spindle_dir = *block.spindle;
    ov_countdown = 0;
  }
  for (uint8_t coolant : block.coolant) {
    if (coolant == 7) mist = true;
    if (coolant == 8) flood = true;
    if (coolant == 9) flood = mist = false;
    ov_countdown = 0;
  }
  if (block.plane) plane = *block.plane;
  metric = modes.metric;
  absolute = modes.absolute;
  inverse_time = modes.inverse_time;
  if (block.wcs) {
    if (*block.wcs != wcs) wco_countdown = 0;
    wcs = *block.wcs;
  }

  // The optional has three cases: false is G49, true is G43.1, and an empty one leaves the choice
  // to a plain G43.
  if (block.dynamic_tlo == false) {
    tlo = 0;
    wco_countdown = 0;
  } else if (block.dynamic_tlo == true) {
    tlo = words.get('Z').value_or(0) * modes.unit;
    wco_countdown = 0;
  } else if (block.g43) {
    // Without H the tool in the spindle counts; in a block with M6 that is still the old one, as
    // the change starts after this step. An index beyond the table gives length 0.
    size_t index = words.has('H') ? as_index(*words.get('H')) : tool_in_spindle;
    tlo = index < tool_offsets.size() ? tool_offsets[index] : 0.0;
    wco_countdown = 0;
  }
  return std::nullopt;
}

// Runs after apply_block_modes, so an M3 or M8 in the same block is undone here, and the tool
// number already includes that block's T word.
bool CncSim::start_tool_change(const cnc::ParsedBlock& block) {
  spindle_dir = 0;
  flood = mist = false;
  ov_countdown = 0;
  // Lift to a safe height above the work before the change.
  double safe_z = -std::max(settings.value(27), 0.5);
  // With setting 27 at 1 the safe height is -1: a spindle at Z-20 is lifted, one at Z-0.5 stays. A
  // setting of 0 still gives -0.5.
  if (planned_end[2] < safe_z - 1e-9) {
    queue_move({planned_end[0], planned_end[1], safe_z}, 0, BlockKind::Rapid, block.words);
  }
  cycle = Cycle{Cycle::Kind::ToolChange, setup.tool_change_ms, tool};
  return true;
}

std::optional<GrblError> CncSim::set_offsets(const cnc::ParsedBlock& block, const BlockModes& modes) {
  const cnc::ValueWords& words = block.words;
  if (modes.g10_l1 && setup.atc_fitted) {
    size_t index = as_index(*words.get('P'));
    if (auto z = words.get('Z'); z && index < tool_offsets.size()) tool_offsets[index] = *z * modes.unit;
    return std::nullopt;
  }
  auto p = words.get('P');
  if (!p) return GrblError::ValueMissing;
  if (*p > 6) return GrblError::UnsupportedWorkSystem;
  size_t index = as_index(*p);
  // P0 means the active system, which a G55 in the same block has already changed. P1 to P6 are
  // entries 0 to 5, so P2 is G55.
  size_t system = index == 0 ? wcs : index - 1;
  auto l = words.get('L');
  if (!l) {
    if (modes.has_axis) return GrblError::ValueMissing;
  } else if (*l == 2 || *l == 20) {
    const char letters[] = {'X', 'Y', 'Z'};
    for (int axis = 0; axis < 3; ++axis) {
      auto v = words.get(letters[axis]);
      if (!v) continue;
      if (*l == 2) {
        wcs_offsets[system][axis] = *v * modes.unit;
      } else {
        // L20 turns the sum in block_target around, so that the present point reads as the given
        // value: with planned_end at 100 and no G92, X10 stores 90.
        wcs_offsets[system][axis] = planned_end[axis] - g92[axis] - *v * modes.unit - (axis == 2 ? tlo : 0.0);
      }
    }
  } else if (modes.has_axis) {
    return GrblError::ValueMissing;
  }
  wco_countdown = 0;
  return std::nullopt;
}

// Returns a result only to end the block early; an empty one lets execute_block go on. deferred is
// set for a dwell and otherwise left alone, because a tool change may have set it before.
std::optional<BlockResult> CncSim::run_non_modal(const cnc::ParsedBlock& block, const BlockModes& modes,
                                                 bool& deferred) {
  const cnc::ValueWords& words = block.words;
  auto [number, digit] = *block.non_modal;
  if (number == 4) {
    auto p = words.get('P');
    if (!p) return failed(GrblError::ValueMissing);
    if (*p < 0) return failed(GrblError::NegativeValue);
    if (!modes.check_mode && *p != 0) {
      // P is in seconds and the cycle in milliseconds: P1.5 gives 1500. P0 starts no dwell.
      cycle = Cycle{Cycle::Kind::Dwell, *p * 1000.0};
      deferred = true;
    }
  } else if (number == 10) {
    if (auto refused = set_offsets(block, modes)) return failed(*refused);
  } else if ((number == 28 || number == 30) && digit == 0) {
    Vec3 stored = number == 28 ? g28 : g30;
    std::optional<Vec3> via;
    if (modes.has_axis) via = block_target(words, modes.absolute, modes.metric, false);
    // Both points are tested before either is queued, so a refused block queues no move at all.
    if ((via && outside_soft_limits(*via)) || outside_soft_limits(stored)) {
      raise_alarm(GrblAlarm::SoftLimit, true);
      return BlockResult{BlockOutcome::Silent};
    }
    if (via) queue_move(*via, 0, BlockKind::Rapid, words);
    queue_move(stored, 0, BlockKind::Rapid, words);
  } else if (number == 28 || number == 30) {
    (number == 28 ? g28 : g30) = planned_end;
  } else if (number == 92 && digit == 0) {
    if (!modes.has_axis) return failed(GrblError::NoAxisWords);
    const char letters[] = {'X', 'Y', 'Z'};
    for (int axis = 0; axis < 3; ++axis) {
      auto v = words.get(letters[axis]);
      if (!v) continue;
      // The offset is whatever makes the present point read as the given value: with planned_end
      // at 30 and a work offset of 10, X0 gives 20.
      g92[axis] = planned_end[axis] - wcs_offsets[wcs][axis] - *v * modes.unit - (axis == 2 ? tlo : 0.0);
    }
    wco_countdown = 0;
  } else if (number == 92) {
    g92 = {};
    wco_countdown = 0;
  }
  return std::nullopt;
}

std::optional<BlockResult> CncSim::run_motion(const cnc::ParsedBlock& block, const BlockModes& modes) {
  using gcode::Motion;
  Vec3 target = block_target(block.words, modes.absolute, modes.metric, block.g53);
  if (outside_soft_limits(target)) {
    raise_alarm(GrblAlarm::SoftLimit, true);
    return BlockResult{BlockOutcome::Silent};
  }
  double rate = modes.feed_rate;
  // An inverse-time F counts moves per minute, so it is multiplied by the distance: F2 over a
  // straight 10 mm gives 20 mm/min, half a minute. It has to be computed while planned_end is
  // still the start of the move.
  if (modes.inverse_time) rate = std::max(modes.feed_rate, 1e-9) * distance(planned_end, target);
  switch (modes.motion) {
    case Motion::G0: queue_move(target, 0, BlockKind::Rapid, block.words); break;
    case Motion::G1: queue_move(target, rate, BlockKind::Feed, block.words); break;
    case Motion::G2:
    case Motion::G3:
      if (auto arc = queue_arc(block.words, target, rate, modes.motion == Motion::G2, modes.unit); !arc) {
        return failed(arc.error());
      }
      break;
    case Motion::Probe:
      if (distance(planned_end, target) < 1e-6) return failed(GrblError::InvalidTarget);
      if (!modes.check_mode) {
        // A probe that starts in contact raises its alarm and is still
        // answered "ok", as the firmware does: the sender waits for it. In
        // inverse time (G93) its F is a time, as for G1.
        const bool started = start_probe(target, rate, modes.probe_mode);
        return BlockResult{started ? BlockOutcome::Deferred : BlockOutcome::Done};
      }
      break;
    case Motion::Cancel: break;
  }
  return std::nullopt;
}

// Comes last, so that the block's own move is queued first. M1 matches neither branch; M2 and M30
// act in check mode too, where M0 does not.
void CncSim::run_program_flow(const cnc::ParsedBlock& block, bool check_mode) {
  if (block.flow == 0 && !check_mode) {
    state = CncState::Hold;
    substate = 1;
  } else if (block.flow == 2 || block.flow == 30) {
    end_program_modes();
    motion_mode = gcode::Motion::G1;  // units and offsets stay
    write_line("[MSG:Pgm End]");
  }
}

BlockResult CncSim::execute_block(std::string_view line) {
  auto parsed = cnc::parse_block(line);
  if (!parsed) return failed(parsed.error());
  const cnc::ParsedBlock& block = *parsed;
  const BlockModes modes = block_modes(block);
  if (auto refused = refuse_block(block, modes)) return failed(*refused);

  // From here on the block changes the machine.
  if (auto refused = apply_block_modes(block, modes)) return failed(*refused);
  // start_tool_change acts on the machine, so it must stay the last operand, reached only when the
  // other conditions hold.
  bool deferred = block.m6 && !modes.check_mode && setup.atc_fitted && start_tool_change(block);
  if (block.non_modal) {
    if (auto result = run_non_modal(block, modes, deferred)) return *result;
  }
  // The mode is stored even without axis words, so a line with G1 alone sets it for the next one.
  // A non-modal command that ends the block returns before this and leaves the old mode.
  if (block.motion) {
    motion_mode = *block.motion;
    if (*block.motion == gcode::Motion::Probe) probe_mode = block.probe_mode;
  }
  if (modes.axes_to_motion) {
    if (auto result = run_motion(block, modes)) return *result;
  }
  run_program_flow(block, modes.check_mode);
  return {deferred ? BlockOutcome::Deferred : BlockOutcome::Done};
}

}  // namespace vemro::virt
