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

bool is_code(const std::optional<cnc::Code>& code, uint32_t number, uint32_t digit) {
  return code && code->number == number && code->digit == digit;
}

// A P or H word used as an index: negative values count as 0.
size_t as_index(double value) { return base::saturating_cast<uint32_t>(value); }

}  // namespace

Vec3 CncSim::block_target(const cnc::ValueWords& words, bool is_absolute, bool is_metric, bool g53) const {
  double unit = is_metric ? 1.0 : 25.4;
  Vec3 target = planned_end;
  const char letters[] = {'X', 'Y', 'Z'};
  for (int axis = 0; axis < 3; ++axis) {
    auto value = words.get(letters[axis]);
    if (!value) continue;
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

BlockResult CncSim::execute_block(std::string_view line) {
  auto parsed = cnc::parse_block(line);
  if (!parsed) return failed(parsed.error());
  const cnc::ParsedBlock& block = *parsed;
  const cnc::ValueWords& words = block.words;
  bool check_mode = state == CncState::Check;

  // Effective modes: the block's own, else the modal state's.
  bool is_metric = block.units == 2 ? metric : block.units == 1;
  bool is_absolute = block.distance == 2 ? absolute : block.distance == 1;
  bool is_inverse = block.feed_mode == 2 ? inverse_time : block.feed_mode == 1;
  uint8_t motion = block.motion == cnc::ParsedBlock::kNoMotion ? motion_mode : block.motion;
  uint8_t mode = block.motion == cnc::ParsedBlock::kNoMotion ? probe_mode : block.probe_mode;
  double unit = is_metric ? 1.0 : 25.4;

  bool axis_command = is_code(block.non_modal, 10, 0) || is_code(block.non_modal, 28, 0) ||
                      is_code(block.non_modal, 30, 0) || is_code(block.non_modal, 92, 0) || block.tlo == 1;
  bool has_axis = words.has_axis();
  if (has_axis && block.motion != cnc::ParsedBlock::kNoMotion && axis_command) return failed(GrblError::AxisWordsConflict);
  bool axes_to_motion = has_axis && !axis_command;
  if (axes_to_motion && block.g53 && motion != 0 && motion != 1) return failed(GrblError::G53NeedsG0OrG1);
  if (axes_to_motion && motion == 5) return failed(GrblError::UnusedAxisWords);

  auto f_word = words.get('F');
  double block_feed_rate = f_word ? (is_inverse ? *f_word : *f_word * unit) : (is_inverse ? 0.0 : feed);
  if (axes_to_motion && motion >= 1 && motion <= 4 && !(block_feed_rate > 0)) return failed(GrblError::FeedRateUndefined);
  if (f_word && *f_word < 0) return failed(GrblError::NegativeValue);

  bool g10_l1 = is_code(block.non_modal, 10, 0) && words.get('L') == 1.0;
  if (setup.atc_fitted) {
    double slots = setup.atc_slots;
    auto out_of_table = [&](char letter) {
      auto v = words.get(letter);
      return v && !(*v >= 0 && *v <= slots);
    };
    if (out_of_table('T') || out_of_table('H')) return failed(GrblError::ValueTooLarge);
    if (g10_l1) {
      auto p = words.get('P');
      if (!p || !(*p >= 1 && *p <= slots)) return failed(GrblError::ValueTooLarge);
    }
  } else if (block.m6 || block.g43 || words.has('H')) {
    return failed(GrblError::UnsupportedCommand);
  }

  // From here on the block changes the machine.
  if (!is_inverse) feed = block_feed_rate;
  if (auto s = words.get('S')) {
    if (*s < 0) return failed(GrblError::NegativeValue);
    spindle_rpm = *s;
    ov_countdown = 0;
  }
  if (auto t = words.get('T')) tool = static_cast<uint32_t>(*t);
  if (block.spindle != cnc::ParsedBlock::kNoSpindle) {
    spindle_dir = block.spindle;
    ov_countdown = 0;
  }
  for (uint8_t coolant : block.coolant) {
    if (coolant == 7) mist = true;
    if (coolant == 8) flood = true;
    if (coolant == 9) flood = mist = false;
    ov_countdown = 0;
  }
  if (block.plane) plane = *block.plane;
  metric = is_metric;
  absolute = is_absolute;
  inverse_time = is_inverse;
  if (block.wcs) {
    if (*block.wcs != wcs) wco_countdown = 0;
    wcs = *block.wcs;
  }

  if (block.tlo == 0) {
    tlo = 0;
    wco_countdown = 0;
  } else if (block.tlo == 1) {
    tlo = words.get('Z').value_or(0) * unit;
    wco_countdown = 0;
  } else if (block.g43) {
    size_t index = words.has('H') ? as_index(*words.get('H')) : tool_in_spindle;
    tlo = index < tool_offsets.size() ? tool_offsets[index] : 0.0;
    wco_countdown = 0;
  }

  bool deferred = false;
  if (block.m6 && !check_mode && setup.atc_fitted) {
    spindle_dir = 0;
    flood = mist = false;
    ov_countdown = 0;
    // Lift to a safe height above the work before the change.
    double safe_z = -std::max(settings.value(27), 0.5);
    if (planned_end[2] < safe_z - 1e-9) {
      queue_move({planned_end[0], planned_end[1], safe_z}, 0, BlockKind::Rapid, words);
    }
    cycle = Cycle{Cycle::Kind::ToolChange, setup.tool_change_ms, tool};
    deferred = true;
  }

  if (block.non_modal) {
    auto [number, digit] = *block.non_modal;
    if (number == 4) {
      auto p = words.get('P');
      if (!p) return failed(GrblError::ValueMissing);
      if (*p < 0) return failed(GrblError::NegativeValue);
      if (!check_mode && *p != 0) {
        cycle = Cycle{Cycle::Kind::Dwell, *p * 1000.0};
        deferred = true;
      }
    } else if (number == 10 && g10_l1 && setup.atc_fitted) {
      size_t index = as_index(*words.get('P'));
      if (auto z = words.get('Z'); z && index < tool_offsets.size()) tool_offsets[index] = *z * unit;
    } else if (number == 10) {
      auto p = words.get('P');
      if (!p) return failed(GrblError::ValueMissing);
      if (*p > 6) return failed(GrblError::UnsupportedWorkSystem);
      size_t index = as_index(*p);
      size_t system = index == 0 ? wcs : index - 1;
      auto l = words.get('L');
      if (!l) {
        if (has_axis) return failed(GrblError::ValueMissing);
      } else if (*l == 2 || *l == 20) {
        const char letters[] = {'X', 'Y', 'Z'};
        for (int axis = 0; axis < 3; ++axis) {
          auto v = words.get(letters[axis]);
          if (!v) continue;
          if (*l == 2) {
            wcs_offsets[system][axis] = *v * unit;
          } else {
            wcs_offsets[system][axis] = planned_end[axis] - g92[axis] - *v * unit - (axis == 2 ? tlo : 0.0);
          }
        }
      } else if (has_axis) {
        return failed(GrblError::ValueMissing);
      }
      wco_countdown = 0;
    } else if ((number == 28 || number == 30) && digit == 0) {
      Vec3 stored = number == 28 ? g28 : g30;
      std::optional<Vec3> via;
      if (has_axis) via = block_target(words, is_absolute, is_metric, false);
      if ((via && outside_soft_limits(*via)) || outside_soft_limits(stored)) {
        raise_alarm(GrblAlarm::SoftLimit, true);
        return {BlockOutcome::Silent};
      }
      if (via) queue_move(*via, 0, BlockKind::Rapid, words);
      queue_move(stored, 0, BlockKind::Rapid, words);
    } else if (number == 28 || number == 30) {
      (number == 28 ? g28 : g30) = planned_end;
    } else if (number == 92 && digit == 0) {
      if (!has_axis) return failed(GrblError::NoAxisWords);
      const char letters[] = {'X', 'Y', 'Z'};
      for (int axis = 0; axis < 3; ++axis) {
        auto v = words.get(letters[axis]);
        if (!v) continue;
        g92[axis] = planned_end[axis] - wcs_offsets[wcs][axis] - *v * unit - (axis == 2 ? tlo : 0.0);
      }
      wco_countdown = 0;
    } else if (number == 92) {
      g92 = {};
      wco_countdown = 0;
    }
  }

  if (block.motion != cnc::ParsedBlock::kNoMotion) {
    motion_mode = block.motion;
    if (block.motion == 4) probe_mode = block.probe_mode;
  }

  if (axes_to_motion) {
    Vec3 target = block_target(words, is_absolute, is_metric, block.g53);
    if (outside_soft_limits(target)) {
      raise_alarm(GrblAlarm::SoftLimit, true);
      return {BlockOutcome::Silent};
    }
    double rate = block_feed_rate;
    if (is_inverse) rate = std::max(block_feed_rate, 1e-9) * distance(planned_end, target);
    switch (motion) {
      case 0:
        queue_move(target, 0, BlockKind::Rapid, words);
        break;
      case 1:
        queue_move(target, rate, BlockKind::Feed, words);
        break;
      case 2:
      case 3:
        if (auto arc = queue_arc(words, target, rate, motion == 2, unit); !arc) return failed(arc.error());
        break;
      case 4:
        if (distance(planned_end, target) < 1e-6) return failed(GrblError::InvalidTarget);
        if (!check_mode) {
          bool started = start_probe(target, block_feed_rate, mode);
          return {started ? BlockOutcome::Deferred : BlockOutcome::Silent};
        }
        break;
      default:
        break;
    }
  }

  if (block.flow == 0 && !check_mode) {
    state = CncState::Hold;
    substate = 1;
  } else if (block.flow == 2 || block.flow == 30) {
    end_program_modes();
    motion_mode = 1;  // units and offsets stay
    write_line("[MSG:Pgm End]");
  }
  return {deferred ? BlockOutcome::Deferred : BlockOutcome::Done};
}

}  // namespace vemro::virt
