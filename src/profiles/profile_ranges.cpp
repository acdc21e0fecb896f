/*
 * Pairs each bounded number of a machine profile with its range and reports the first that does
 * not fit. profile_out_of_range() goes from the profile's own numbers to the simulation, the touch
 * block, the tool setter, the saved positions and the zones, and returns at the first refusal. The
 * helpers share the shape of first_out_of_range(): a text means refused, none means that all the
 * numbers checked hold.
 */
#include "profiles/profile_ranges.hpp"

#include <array>

#include "profiles/number_ranges.hpp"

namespace vemro::profiles {

namespace {

std::optional<std::string> setter_out_of_range(const ToolSetter& setter) {
  // An absent lift is checked as 0, which kPosition holds, so leaving it out is never refused. The
  // local must outlive the call below, because Bounded only views its numbers.
  const double lift = setter.z_lift.value_or(0.0);
  // The top_only() ranges let low values through: a fast_feed of 0 passes here, one of 200000 is
  // refused with "tool_setter.fast_feed must be at most 100000 mm/min".
  return first_out_of_range("tool_setter", {{"position", setter.position, kPosition},
                                            {"search_z", one(setter.search_z), kLength.top_only()},
                                            {"z_lift", one(lift), kPosition},
                                            {"approach_feed", one(setter.approach_feed), kFeed.top_only()},
                                            {"fast_feed", one(setter.fast_feed), kFeed.top_only()},
                                            {"precise_feed", one(setter.precise_feed), kFeed.top_only()},
                                            {"precise_distance", one(setter.precise_distance), kLength.top_only()},
                                            {"backoff", one(setter.backoff), kLength.top_only()}});
}

// The refusal names the key, as "positions.x", but not which of the saved positions holds it.
std::optional<std::string> position_out_of_range(const SavedPosition& position) {
  const double z = position.z.value_or(0.0);
  return first_out_of_range("positions", {{"x", one(position.x), kPosition},
                                          {"y", one(position.y), kPosition},
                                          {"z", one(z), kPosition}});
}

// A zone's numbers are bounded only as positions: its own rules leave out
// a zone whose shape they refuse.
std::optional<std::string> zone_out_of_range(const KeepOutZone& zone) {
  // Both optional heights fall back to 0, inside kPosition, so an absent one passes.
  const double top = zone.top.value_or(0.0);
  const double reference = zone.top_reference.value_or(0.0);
  if (auto wrong = first_out_of_range("keep_out", {{"top", one(top), kPosition},
                                                   {"margin", one(zone.margin), kPosition},
                                                   {"top_reference", one(reference), kPosition}})) {
    return wrong;
  }
  // At most one of these three branches runs, since a zone has one shape. A width of -5 passes
  // here, being within the bounds of a position.
  if (const auto* rect = zone.shape.as<ZoneShape::Rect>()) {
    return first_out_of_range("keep_out.shape", {{"x", one(rect->x), kPosition},
                                                 {"y", one(rect->y), kPosition},
                                                 {"width", one(rect->width), kPosition},
                                                 {"height", one(rect->height), kPosition}});
  }
  if (const auto* circle = zone.shape.as<ZoneShape::Circle>()) {
    return first_out_of_range("keep_out.shape", {{"x", one(circle->x), kPosition},
                                                 {"y", one(circle->y), kPosition},
                                                 {"radius", one(circle->radius), kPosition}});
  }
  if (const auto* polygon = zone.shape.as<ZoneShape::Polygon>()) {
    for (const Point& point : polygon->points) {
      // Each point is checked as a pair, under the one key "keep_out.shape.points". The array
      // stays alive during the call that views it.
      const std::array<double, 2> xy = {point.x, point.y};
      if (auto wrong = first_out_of_range("keep_out.shape", {{"points", xy, kPosition}})) return wrong;
    }
  }
  return std::nullopt;
}

}  // namespace

// An array is checked axis by axis under one key: a search of {15, 15, 200000} is refused as
// "probe.search", without telling the axis. xy_depth is bounded as a position, so a negative depth
// passes.
std::optional<std::string> block_out_of_range(const ProbeBlock& block, std::string_view record) {
  return first_out_of_range(record, {{"offset", block.offset, kPosition},
                                     {"search", block.search, kLength.top_only()},
                                     {"approach_feed", one(block.approach_feed), kFeed.top_only()},
                                     {"xy_depth", one(block.xy_depth), kPosition},
                                     {"precise_distance", one(block.precise_distance), kLength.top_only()}});
}

std::optional<std::string> profile_out_of_range(const DeviceProfile& profile) {
  // Absent reads as 0, the lowest value that kSpindleTop holds.
  const double rpm_max = profile.spindle_rpm_max.value_or(0.0);
  const SimulationTuning& simulation = profile.simulation;
  // The empty record name makes these keys stand alone. A travel of 0 fails kSearch, which starts
  // at 0.001, while an s_max of 0 passes.
  if (auto wrong = first_out_of_range({}, {{"work_area", profile.work_area, kSearch},
                                           {"s_max", one(profile.s_max), kSpindleTop},
                                           {"spindle_rpm_max", one(rpm_max), kSpindleTop},
                                           {"spindle_warmup", one(profile.spindle_warmup), kDuration},
                                           {"max_rate", profile.max_rate, kFeed},
                                           {"acceleration", profile.acceleration, kAcceleration}})) {
    return wrong;
  }
  // Both scales must be above 0, so 0 percent is refused and 100 passes; min_corner_speed is
  // bounded only at the top.
  if (auto wrong = first_out_of_range(
          "simulation", {{"junction_deviation", one(simulation.junction_deviation), kLength},
                         {"min_corner_speed", one(simulation.min_corner_speed), kFeed.top_only()},
                         {"cut_speed_scale", one(simulation.cut_speed_scale), kSpeedScale},
                         {"global_speed_scale", one(simulation.global_speed_scale), kSpeedScale}})) {
    return wrong;
  }
  if (auto wrong = block_out_of_range(profile.probe, "probe")) return wrong;
  // The setter is optional, and its numbers are looked at only when there is one.
  if (profile.tool_setter) {
    if (auto wrong = setter_out_of_range(*profile.tool_setter)) return wrong;
  }
  for (const SavedPosition& position : profile.positions) {
    if (auto wrong = position_out_of_range(position)) return wrong;
  }
  for (const KeepOutZone& zone : profile.keep_out) {
    if (auto wrong = zone_out_of_range(zone)) return wrong;
  }
  return std::nullopt;
}

}  // namespace vemro::profiles
