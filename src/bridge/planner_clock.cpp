#include "bridge/planner_clock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "gcode/arcs.hpp"
#include "gcode/gcode_words.hpp"

namespace vemro::bridge {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kMmPerInch = 25.4;
// Marlin reports positions to 2 decimals.
constexpr double kReportTolerance = 0.02;

using Axes = PlannerClock::Axes;

const gcode::Word* find_word(const std::vector<gcode::Word>& words, char32_t letter) {
  const auto found = std::find_if(words.begin(), words.end(), [&](const gcode::Word& w) { return w.letter == letter; });
  return found == words.end() ? nullptr : &*found;
}

// For each axis the direction uses, the axis limit over its share of the
// direction; the smallest counts. An unknown (0) limit limits nothing.
double directional_limit(const Axes& limits, const Axes& unit) {
  double limit = kInfinity;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double share = std::fabs(unit[axis]);
    if (share > 1e-9 && limits[axis] > 0) limit = std::min(limit, limits[axis] / share);
  }
  return limit;
}

// Marlin's limit at the joint of two moves, from the junction deviation.
double junction_speed(double acceleration, const Axes& earlier, const Axes& later) {
  const double c = earlier[0] * later[0] + earlier[1] * later[1] + earlier[2] * later[2];
  if (c < -0.999999) return 0;
  if (c > 0.999999) return kInfinity;
  const double s = std::sqrt((1 + c) / 2);
  return std::sqrt(acceleration * PlannerClock::kJunctionDeviation * s / (1 - s));
}

// The time of a move of `length` at up to `speed` from `entry` to `exit`,
// in seconds.
double move_seconds(double length, double speed, double acceleration, double entry, double exit) {
  if (length <= 0 || std::isinf(speed)) return 0;
  if (std::isinf(acceleration)) return length / speed;
  const double up = std::max(0.0, (speed * speed - entry * entry) / (2 * acceleration));
  const double down = std::max(0.0, (speed * speed - exit * exit) / (2 * acceleration));
  if (up + down <= length) {
    return (speed - entry) / acceleration + (speed - exit) / acceleration + (length - up - down) / speed;
  }
  const double peak = std::sqrt((2 * acceleration * length + entry * entry + exit * exit) / 2);
  return (std::max(peak - entry, 0.0) + std::max(peak - exit, 0.0)) / acceleration;
}

// The two axes of the arc plane, the axis across it, and the letters of
// the offsets along the two.
struct ArcPlane {
  std::size_t first, second, across;
  char32_t first_offset, second_offset;
};

ArcPlane arc_plane(gcode::Plane plane) {
  switch (plane) {
    case gcode::Plane::ZX: return {2, 0, 1, 'K', 'I'};
    case gcode::Plane::YZ: return {1, 2, 0, 'J', 'K'};
    default: return {0, 1, 2, 'I', 'J'};
  }
}

// The path length of an arc from `from` to `to`; the chord when its centre
// cannot be found.
double arc_length(const Axes& from, const Axes& to, const std::vector<gcode::Word>& words, gcode::Plane plane,
                  bool clockwise, double scale) {
  const ArcPlane p = arc_plane(plane);
  const gcode::Xy start{from[p.first], from[p.second]};
  const gcode::Xy end{to[p.first], to[p.second]};
  const gcode::Word* i = find_word(words, p.first_offset);
  const gcode::Word* j = find_word(words, p.second_offset);
  const gcode::Word* r = find_word(words, 'R');
  std::optional<gcode::Xy> offsets;
  if (i || j) offsets = gcode::Xy{i ? i->value * scale : 0, j ? j->value * scale : 0};
  const auto centre = gcode::arc_centre_from_radius(start, end, offsets,
                                                    r ? std::optional<double>(r->value * scale) : std::nullopt,
                                                    clockwise);
  const double across = to[p.across] - from[p.across];
  if (!centre) return std::hypot(end.x - start.x, end.y - start.y, across);
  const double radius = std::hypot(start.x - centre->x, start.y - centre->y);
  const double a0 = std::atan2(start.y - centre->y, start.x - centre->x);
  const double a1 = std::atan2(end.y - centre->y, end.x - centre->x);
  constexpr double kTwoPi = 2 * std::numbers::pi;
  double sweep = clockwise ? a0 - a1 : a1 - a0;
  if (sweep <= 1e-9) sweep += kTwoPi;  // the same point: a full circle
  if (const gcode::Word* turns = find_word(words, 'P'); turns && turns->value > 1) {
    sweep += kTwoPi * std::floor(turns->value - 1);
  }
  return std::hypot(radius * sweep, across);
}

}  // namespace

void PlannerClock::taken(std::string_view line, std::uint64_t now_ms, const Limits& limits,
                         const std::optional<Axes>& reported, bool waited) {
  std::vector<gcode::Word> words;
  if (!gcode::parse_words(line, words) || words.empty()) return;
  const gcode::Word& command = words.front();
  const double scale = modes_.metric ? 1.0 : kMmPerInch;
  if (command.letter == 'M') {
    // Marlin synchronises these with the planner: answered, it has run dry.
    const std::uint32_t code = command.code();
    if ((code >= 3 && code <= 9) || code == 400) moves_.clear();
    if (code == 220) {
      if (const gcode::Word* s = find_word(words, 'S')) feed_override_ = std::clamp(s->value, 10.0, 200.0);
    }
    return;
  }
  if (command.letter != 'G') return;
  const std::uint32_t code = command.code();
  if (code == 4 || code == 28 || code == 38) {
    moves_.clear();
    // Homing and probing end where the switch or the probe says.
    if (code != 4) end_.reset();
    return;
  }
  if (code == 92) {
    if (!end_) end_ = reported;
    for (std::size_t axis = 0; axis < 3 && end_; ++axis) {
      if (const gcode::Word* w = find_word(words, "XYZ"[axis])) (*end_)[axis] = w->value * scale;
    }
    return;
  }
  modes_.apply_words(words);
  if (code > 3 || command.sub_code() != 0) return;
  if (!end_) end_ = reported;
  if (!end_) return;
  const Axes from = *end_;
  Axes to = from;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (const gcode::Word* w = find_word(words, "XYZ"[axis])) {
      to[axis] = modes_.absolute ? w->value * scale : from[axis] + w->value * scale;
    }
  }
  end_ = to;
  const Axes delta{to[0] - from[0], to[1] - from[1], to[2] - from[2]};
  const double chord = std::hypot(delta[0], delta[1], delta[2]);
  const bool arc = code == 2 || code == 3;
  Move move;
  move.from = from;
  move.to = to;
  move.straight = !arc;
  move.length = arc ? arc_length(from, to, words, modes_.plane, code == 2, scale) : chord;
  if (move.length < 1e-9) return;
  if (chord > 1e-9) move.unit = {delta[0] / chord, delta[1] / chord, delta[2] / chord};
  Axes rates{};
  for (std::size_t axis = 0; axis < 3; ++axis) rates[axis] = limits.rate[axis] / 60;
  const double rate = directional_limit(rates, move.unit);
  move.speed = rate;
  if (code != 0) {
    // Marlin scales every move's feed with its override (M220).
    const double feed = modes_.feed.value_or(0) / 60 * feed_override_ / 100;
    if (feed > 0) move.speed = std::min(rate, feed);
  }
  move.acceleration = directional_limit(limits.acceleration, move.unit);
  add_move(move, now_ms, waited);
}

void PlannerClock::add_move(const Move& move, std::uint64_t now_ms, bool waited) {
  drop_ended(now_ms);
  const double now = static_cast<double>(now_ms);
  if (moves_.empty()) {
    // The machine stands: the move starts as the board takes it.
    start_ms_ = now;
    entry_speed_ = 0;
  } else if (waited) {
    // A planned move has just ended and the next one starts: the first
    // reckoned to run, if it is past its middle (the reckoning runs
    // late), else the one before it (the reckoning ran early and has
    // dropped it already). Over a long job the small errors of the
    // reckoning would otherwise add up.
    const Pass pass = run_through();
    const double first_end = start_ms_ + pass.seconds.front() * 1000;
    if (now >= (start_ms_ + first_end) / 2) {
      moves_.pop_front();
      entry_speed_ = std::isfinite(pass.exit.front()) ? pass.exit.front() : 0;
    }
    start_ms_ = now;
  }
  moves_.push_back(move);
}

void PlannerClock::drop_ended(std::uint64_t now_ms) {
  while (!moves_.empty()) {
    const Pass pass = run_through();
    const double first_end = start_ms_ + pass.seconds.front() * 1000;
    if (first_end > static_cast<double>(now_ms)) return;
    moves_.pop_front();
    start_ms_ = first_end;
    entry_speed_ = std::isfinite(pass.exit.front()) ? pass.exit.front() : 0;
  }
}

PlannerClock::Pass PlannerClock::run_through() const {
  const std::size_t count = moves_.size();
  // Backward: each move must be able to slow down to the next one's entry,
  // the last to a stop, and pass its joints no faster than they allow.
  std::vector<double> limit(count + 1, 0);
  for (std::size_t i = count; i-- > 0;) {
    const Move& m = moves_[i];
    double v = std::min(m.speed, std::sqrt(limit[i + 1] * limit[i + 1] + 2 * m.acceleration * m.length));
    if (i > 0) {
      const Move& p = moves_[i - 1];
      v = std::min({v, p.speed, junction_speed(std::min(m.acceleration, p.acceleration), p.unit, m.unit)});
    } else {
      v = std::min(v, entry_speed_);
    }
    limit[i] = v;
  }
  // Forward: each move speeds up from its entry as far as its length lets it.
  Pass pass;
  double entry = limit[0];
  for (std::size_t i = 0; i < count; ++i) {
    const Move& m = moves_[i];
    const double exit = std::min(limit[i + 1], std::sqrt(entry * entry + 2 * m.acceleration * m.length));
    pass.seconds.push_back(move_seconds(m.length, m.speed, m.acceleration, entry, exit));
    pass.exit.push_back(exit);
    entry = exit;
  }
  return pass;
}

std::optional<double> PlannerClock::along(const Move& move, const Axes& position) {
  if (!move.straight) return std::nullopt;  // an arc's chord is not its path
  const Axes p{position[0] - move.from[0], position[1] - move.from[1], position[2] - move.from[2]};
  const Axes& u = move.unit;
  const double along = std::clamp(p[0] * u[0] + p[1] * u[1] + p[2] * u[2], 0.0, move.length);
  const double off = std::hypot(p[0] - along * u[0], p[1] - along * u[1], p[2] - along * u[2]);
  if (off > kReportTolerance) return std::nullopt;
  return along;
}

void PlannerClock::reported(const Axes& position, std::uint64_t now_ms) {
  // The move the machine is on, when only one passes there (or two, at
  // their joint): of moves to and fro over the same line the report cannot
  // tell which, and tells nothing.
  std::optional<std::size_t> on;
  double at = 0;
  for (std::size_t i = 0; i < moves_.size(); ++i) {
    const auto found = along(moves_[i], position);
    if (!found) continue;
    if (!on) {
      on = i;
      at = *found;
    } else if (i != *on + 1 || at < moves_[*on].length - kReportTolerance || *found > kReportTolerance) {
      return;
    }
  }
  if (!on) return;
  const std::size_t i = *on;
  const Pass pass = run_through();
  const double now = static_cast<double>(now_ms);
  if (at >= moves_[i].length - kReportTolerance) {
    // At its end: it and every move before it have run.
    entry_speed_ = std::isfinite(pass.exit[i]) ? pass.exit[i] : 0;
    moves_.erase(moves_.begin(), moves_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    start_ms_ = now;
    return;
  }
  // Part way along: it started that share of its time ago.
  const double entry = i == 0 ? entry_speed_ : pass.exit[i - 1];
  entry_speed_ = std::isfinite(entry) ? entry : 0;
  start_ms_ = now - pass.seconds[i] * 1000 * at / moves_[i].length;
  moves_.erase(moves_.begin(), moves_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::optional<std::uint64_t> PlannerClock::dry_at() const {
  if (moves_.empty()) return std::nullopt;
  double end = start_ms_;
  for (const double seconds : run_through().seconds) end += seconds * 1000;
  return static_cast<std::uint64_t>(std::llround(std::max(end, 0.0)));
}

void PlannerClock::emptied() {
  moves_.clear();
  end_.reset();
}

}  // namespace vemro::bridge
