/*
 * Turns the zone lists and a machine snapshot into a KeepOutJobCheck, the state that moves are
 * later tested against. check_job first settles which work offset can be trusted, then places
 * machine zones as entered and project zones shifted by that offset, so that both end up in
 * machine coordinates. A list with enabled zones that cannot be placed adds one pending doubt in
 * their stead, which blocks nothing until it is raised. The tool table and the fallback radius
 * come last and do not depend on the placement. The remaining functions derive labels, counts and
 * cleaned values from their arguments alone.
 */
#include "checks/keepout_check.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "i18n/text.hpp"

namespace vemro::keepout {
namespace {

using machine::Axes;
using profiles::ZoneShape;

// A job tested with an unknown tool assumes one this wide (radius, mm).
constexpr double kAssumedRadius = 6.0;
// Offsets that agree within this are the same offset.
constexpr double kOffsetAgreement = 0.01;

// An absent, zero, negative, infinite or NaN diameter counts as not given, so it can neither enter
// the tool table nor become a radius that shrinks the clearance.
bool finite_positive(std::optional<double> value) { return value && std::isfinite(*value) && *value > 0.0; }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// Lets a list whose zones are all off return early, so that it raises no doubt about homing or the
// work offset.
bool any_enabled(std::span<const KeepOutZone> zones) {
  return std::any_of(zones.begin(), zones.end(), [](const KeepOutZone& z) { return z.enabled; });
}

// A zone ready for contact tests, its shape moved by (dx, dy). Zones reach
// the check normalised; normalising again is a no-op for them and keeps a
// stray raw zone within the bounds that the geometry relies on.
ActiveZone active_zone(const KeepOutZone& zone, double dx, double dy, size_t index, ZoneKind kind) {
  // A shape that does not normalise is used as it came rather than dropped, so an enabled zone
  // stays in the check.
  auto shape = ZoneShape::normalize(zone.shape);
  ActiveZone active;
  active.top = zone.top;
  // The shape is moved before it is prepared, because check_move compares the prepared box with
  // paths in machine coordinates.
  active.shape = KeepOutZone::prepare(translated(shape ? *shape : zone.shape, dx, dy));
  active.label = zone_label(zone, index, kind);
  active.margin = zone.margin;
  active.kind = kind;
  return active;
}

// The work offset that the check trusts, and whether it can.
std::pair<Axes, bool> reference_of(const KeepOutFrame& frame) {
  // Without a known offset the reported one is handed on, and its own flag decides whether it may
  // be used.
  if (!frame.offset_known) return {frame.reported_offset, frame.reported_usable};
  if (!frame.reported_usable) return {frame.work_offset, true};
  for (int axis = 0; axis < 3; ++axis) {
    // Written as a negated "agrees", so that a NaN on either side counts as disagreement. A
    // computed -50.000 against a reported -50.008 agrees; against -50.020 it does not, and one
    // such axis makes the whole reference unusable.
    if (!(std::abs(frame.work_offset[axis] - frame.reported_offset[axis]) <= kOffsetAgreement)) {
      return {frame.work_offset, false};
    }
  }
  return {frame.work_offset, true};
}

// Needs check.reference settled beforehand: the shapes are already in machine coordinates, but the
// tops are entered in work Z and must be shifted by the reference.
void place_machine_zones(KeepOutJobCheck& check, const ZoneSettings& settings, const KeepOutFrame& frame) {
  const auto zones = settings.machine_zones;
  if (!any_enabled(zones)) return;
  if (!frame.homed) {
    const std::string labels = zone_labels(zones, ZoneKind::Machine);
    // "No homing" only where $22 was read so: a board that does not report
    // it (Duet), or a restarted one whose settings are not read again yet,
    // has lost its position and is homed again.
    std::string message =
        !frame.homing_off
            ? i18n::format(
                  "Zones de machine non vérifiables ({}) : pas de prise d'origine, le repère machine n'est "
                  "pas fiable. Faites la prise d'origine, ou coupez ces zones.",
                  "Machine zones cannot be checked ({}): no homing, the machine coordinates cannot be "
                  "trusted. Home the machine, or turn these zones off.",
                  labels)
            : i18n::format(
                  "Zones de machine non vérifiables ({}) : cette machine n'a pas de prise d'origine ($22=0), "
                  "son repère machine n'est pas fixe. Faites-en des zones de projet, ou coupez-les.",
                  "Machine zones cannot be checked ({}): this machine has no homing ($22=0), so its "
                  "machine coordinates are not fixed. Make them project zones, or turn them off.",
                  labels);
    // One doubt stands for the whole list and no zone is added. It waits in `pending` until a move
    // that could enter a zone calls raise_pending, so a text without such a move is not blocked by
    // it.
    check.pending.push_back(KeepOutDoubt{std::nullopt, std::move(message), DoubtKind::MachineNotHomed});
    return;
  }
  // `k` counts the disabled zones too, so the number in an unnamed zone's label is its position in
  // the list.
  for (size_t k = 0; k < zones.size(); ++k) {
    const KeepOutZone& zone = zones[k];
    if (!zone.enabled) continue;
    ActiveZone active = active_zone(zone, 0.0, 0.0, k, ZoneKind::Machine);
    // A top can be placed when the reference is usable and either tops_confirmed is set or the Z
    // reference stored with the zone still matches the current one. With -50.000 stored, a
    // reference of -50.004 places it, while -48.000 leaves it unconfirmed.
    if (zone.top) {
      const bool placed =
          check.reference_usable &&
          (frame.tops_confirmed ||
           (zone.top_reference && std::abs(*zone.top_reference - check.reference[2]) <= kOffsetAgreement));
      if (placed) {
        active.height = ZoneHeight::Confirmed;
        // Work Z plus the offset gives machine Z: a top of 20 with a margin of 2 and a reference
        // of -50 gives a fly-over height of -28. Without tops_confirmed, `placed` implies that
        // top_reference holds a value.
        active.fly_height = *zone.top + zone.margin + (frame.tops_confirmed ? check.reference[2] : *zone.top_reference);
      } else {
        // The zone is still added and tested, but with no height that a move may pass over; a
        // contact then becomes a doubt instead of a violation.
        active.height = ZoneHeight::Unconfirmed;
      }
    }
    check.zones.push_back(std::move(active));
  }
}

// The obstacles are tried in turn and the first that applies gives the list's only doubt: position
// lost, then offset unusable, then zero not set. The loop below can therefore rely on a usable
// reference.
void place_project_zones(KeepOutJobCheck& check, const ZoneSettings& settings, const KeepOutFrame& frame) {
  const auto zones = settings.project_zones;
  if (!any_enabled(zones)) return;
  const std::string labels = zone_labels(zones, ZoneKind::Project);
  // Unlike the machine zones, these do not need homing as such: where homing is not enabled, they
  // are placed from the work offset alone.
  if (frame.homing_enabled && !frame.homed) {
    check.pending.push_back(KeepOutDoubt{
        std::nullopt,
        i18n::format("Zones de projet non vérifiables ({}) : position perdue, le zéro pièce n'est pas situé tant que "
                     "la prise d'origine n'est pas refaite.",
                     "Project zones cannot be checked ({}): position lost, the work zero cannot be located until "
                     "the machine is homed again.",
                     labels),
        DoubtKind::ProjectNotHomed});
    return;
  }
  if (!check.reference_usable) {
    check.pending.push_back(KeepOutDoubt{
        std::nullopt,
        i18n::format("Zones de projet non vérifiables ({}) : décalage du repère pièce illisible. Attendez que la "
                     "machine réponde, ou refaites le zéro pièce.",
                     "Project zones cannot be checked ({}): the work offset cannot be read. Wait for the machine "
                     "to answer, or set the work zero again.",
                     labels),
        DoubtKind::OffsetUntrusted});
    return;
  }
  if (const auto unset = unset_zero_axes(frame); !unset.empty()) {
    const std::string axes = join(unset);
    check.pending.push_back(KeepOutDoubt{
        std::nullopt,
        i18n::format("Zones de projet non vérifiables ({}) : le zéro pièce ({}) n'a pas été posé. Faites le zéro "
                     "sur le brut, ou coupez ces zones.",
                     "Project zones cannot be checked ({}): the work zero ({}) has not been set. Set the zero on "
                     "the stock, or turn these zones off.",
                     labels, axes),
        DoubtKind::ZeroNotSet});
    return;
  }
  for (size_t k = 0; k < zones.size(); ++k) {
    const KeepOutZone& zone = zones[k];
    if (!zone.enabled) continue;
    // Project shapes are entered from the work zero. With a reference X of -300, a zone at X 10 is
    // tested at machine X -290.
    ActiveZone active = active_zone(zone, check.reference[0], check.reference[1], k, ZoneKind::Project);
    // The top and the shape hang on the same work zero, so once the reference is usable the height
    // needs no separate confirmation.
    if (zone.top) {
      active.height = ZoneHeight::Confirmed;
      active.fly_height = *zone.top + zone.margin + check.reference[2];
    }
    check.zones.push_back(std::move(active));
  }
}

// Fills three things that move_radius relies on: the table looked up by T words, the diameter in
// the spindle at the start, and the fallback for an unknown tool.
void settle_tools(KeepOutJobCheck& check, const ZoneSettings& settings, std::span<const preflight::ToolDiameter> tools,
                  std::optional<double> zone_tool_diameter, bool manual) {
  for (const auto& tool : tools) {
    if (!finite_positive(tool.diameter)) continue;
    auto [it, added] = check.tool_table.emplace(tool.number, tool.diameter);
    // A number listed twice keeps its widest diameter, so T3 given as 3 mm and as 6 mm is tested
    // as 6 mm.
    if (!added) it->second = std::max(it->second, tool.diameter);
  }
  check.tools_known = !check.tool_table.empty();
  for (const auto& [number, diameter] : check.tool_table) {
    check.largest_diameter = std::max(check.largest_diameter, diameter);
  }
  if (!tools.empty()) {
    // The first tool of the list is taken as the one in the spindle. If its number has no usable
    // diameter in the table, the zone tool diameter below takes its place.
    if (auto it = check.tool_table.find(tools.front().number); it != check.tool_table.end()) {
      check.current_diameter = it->second;
    }
  }
  if (!check.current_diameter && finite_positive(zone_tool_diameter)) check.current_diameter = zone_tool_diameter;

  // An explicit diameter comes first and is not marked as assumed, so finish gives no warning for
  // it: 8 mm gives a radius of 4 mm.
  if (finite_positive(zone_tool_diameter)) {
    check.default_radius = *zone_tool_diameter / 2.0;
    check.default_assumed = false;
  } else if (settings.project_zones_enabled && finite_positive(settings.project_tool_diameter)) {
    // A manual move takes the project diameter as it is. A job takes at least kAssumedRadius and
    // is marked as assumed: 3 mm gives max(1.5, 6) = 6 mm, and 20 mm gives 10 mm.
    check.default_radius = settings.project_tool_diameter / 2.0;
    check.default_assumed = !manual;
    if (!manual) check.default_radius = std::max(check.default_radius, kAssumedRadius);
  } else {
    check.default_radius = kAssumedRadius;
    check.default_assumed = !manual;
  }
}

}  // namespace

// The result holds spans, not copies, so the snapshot's zone lists must outlive it.
ZoneSettings zone_settings(const machine::MachineSnapshot& snapshot) {
  return ZoneSettings{snapshot.machine_zones, snapshot.project_zones, snapshot.project_zones_enabled,
                      snapshot.project_tool_diameter};
}

KeepOutFrame position_frame_from_modal(const machine::MachineSnapshot& snapshot) {
  KeepOutFrame frame;
  // An index above 5 reads entry 5 instead of going past it.
  const auto& entry = snapshot.work_offsets[std::min<size_t>(snapshot.work_system, 5)];
  frame.reported_usable = snapshot.reported_work_offset.has_value() && !snapshot.position_lost;
  if (snapshot.reported_work_offset) frame.reported_offset = *snapshot.reported_work_offset;
  frame.offset_known = entry.has_value() || frame.reported_usable;
  // The effective offset is the sum of its parts: a work system Z of -80, no G92 and a tool length
  // offset of 12.5 give -67.5.
  if (entry) {
    frame.work_system_offset = *entry;
    for (int axis = 0; axis < 3; ++axis) frame.work_offset[axis] = (*entry)[axis] + snapshot.g92_offset[axis];
    frame.work_offset[2] += snapshot.tool_length_offset;
  } else {
    frame.work_offset = frame.reported_offset;
    // The same sum run backwards, since unset_zero_axes needs the work system's own offset: a
    // reported Z of -67.5 less a tool length offset of 12.5 gives -80.
    for (int axis = 0; axis < 3; ++axis) {
      frame.work_system_offset[axis] = frame.reported_offset[axis] - snapshot.g92_offset[axis];
    }
    frame.work_system_offset[2] -= snapshot.tool_length_offset;
  }
  frame.homed = snapshot.homed;
  frame.homing_enabled = snapshot.homing_enabled;
  frame.homing_off = snapshot.homing_off;
  frame.zero_set = snapshot.work_zero_set;
  frame.tops_confirmed = snapshot.tops_confirmed;
  return frame;
}

std::optional<KeepOutJobCheck> check_job_from_modal(const machine::MachineSnapshot& snapshot,
                                                    const preflight::JobCheckRequest& request) {
  return check_job(zone_settings(snapshot), position_frame_from_modal(snapshot), request.tools,
                   request.zone_tool_diameter, snapshot.manual);
}

std::optional<KeepOutJobCheck> check_job(const ZoneSettings& settings, const KeepOutFrame& frame,
                                         std::span<const preflight::ToolDiameter> tools,
                                         std::optional<double> zone_tool_diameter, bool manual) {
  // Lists whose zones are all off still give a check, with `active` at 0, so that finish can warn
  // about each zone that is off.
  if (settings.machine_zones.empty() && settings.project_zones.empty()) return std::nullopt;
  KeepOutJobCheck check;
  check.manual = manual;
  // Must come before both placements, which read the reference and its flag.
  std::tie(check.reference, check.reference_usable) = reference_of(frame);
  place_machine_zones(check, settings, frame);
  place_project_zones(check, settings, frame);
  check.off = off_zone_labels(settings);
  // Counts zones that could not be placed as well. Code that asks whether any zone matters must
  // test `active`, because `zones` may be empty while doubts are pending.
  check.active = enabled_count(settings);
  settle_tools(check, settings, tools, zone_tool_diameter, manual);
  return check;
}

std::vector<std::string> unset_zero_axes(const KeepOutFrame& frame) {
  std::vector<std::string> axes;
  if (!frame.offset_known) return axes;  // an unknown offset is not taken as unset
  const bool homed_frame = frame.homing_enabled && frame.homed;
  for (int axis = 0; axis < 3; ++axis) {
    if (frame.zero_set[axis]) continue;
    // On a homed machine a non-zero offset of the work system also counts as a set zero, even
    // without the zero_set flag. Otherwise the flag alone counts.
    if (!homed_frame || std::abs(frame.work_system_offset[axis]) <= 1e-6) axes.emplace_back(1, "XYZ"[axis]);
  }
  return axes;
}

uint64_t enabled_count(const ZoneSettings& settings) {
  const auto on = [](const KeepOutZone& z) { return z.enabled; };
  return static_cast<uint64_t>(std::count_if(settings.machine_zones.begin(), settings.machine_zones.end(), on) +
                               std::count_if(settings.project_zones.begin(), settings.project_zones.end(), on));
}

std::vector<std::string> off_zone_labels(const ZoneSettings& settings) {
  std::vector<std::string> labels;
  for (size_t k = 0; k < settings.machine_zones.size(); ++k) {
    if (!settings.machine_zones[k].enabled)
      labels.push_back(zone_label(settings.machine_zones[k], k, ZoneKind::Machine));
  }
  for (size_t k = 0; k < settings.project_zones.size(); ++k) {
    if (!settings.project_zones[k].enabled)
      labels.push_back(zone_label(settings.project_zones[k], k, ZoneKind::Project));
  }
  return labels;
}

// Returns copies, so the result does not depend on the lists behind the spans.
std::vector<std::pair<KeepOutZone, ZoneKind>> active_zones(const ZoneSettings& settings) {
  std::vector<std::pair<KeepOutZone, ZoneKind>> zones;
  for (const auto& zone : settings.machine_zones) {
    if (zone.enabled) zones.emplace_back(zone, ZoneKind::Machine);
  }
  for (const auto& zone : settings.project_zones) {
    if (zone.enabled) zones.emplace_back(zone, ZoneKind::Project);
  }
  return zones;
}

// Zones that are off are left out but still counted: with unnamed machine zones 1 and 3 on, the
// text is "machine zone 1, machine zone 3".
std::string zone_labels(std::span<const KeepOutZone> zones, ZoneKind kind) {
  std::vector<std::string> labels;
  for (size_t k = 0; k < zones.size(); ++k) {
    if (zones[k].enabled) labels.push_back(zone_label(zones[k], k, kind));
  }
  return join(labels);
}

std::string zone_label(const KeepOutZone& zone, size_t index, ZoneKind kind) {
  if (!zone.name.empty()) return zone.name;
  if (kind == ZoneKind::Machine) return i18n::format("zone de machine {}", "machine zone {}", index + 1);
  return i18n::format("zone de projet {}", "project zone {}", index + 1);
}

std::string_view zone_kind_word(ZoneKind kind) {
  return kind == ZoneKind::Machine ? i18n::text("machine", "machine") : i18n::text("projet", "project");
}

// Works on a copy and shifts only positions, so sizes stay as they are. A shape kind without a
// branch here would come back unmoved.
profiles::ZoneShape translated(const profiles::ZoneShape& shape, double dx, double dy) {
  ZoneShape moved = shape;
  if (auto* rect = std::get_if<ZoneShape::Rect>(&moved.kind)) {
    rect->x += dx;
    rect->y += dy;
  } else if (auto* circle = std::get_if<ZoneShape::Circle>(&moved.kind)) {
    circle->x += dx;
    circle->y += dy;
  } else if (auto* polygon = std::get_if<ZoneShape::Polygon>(&moved.kind)) {
    for (auto& point : polygon->points) {
      point.x += dx;
      point.y += dy;
    }
  }
  return moved;
}

std::vector<KeepOutZone> validate_zones(std::span<const KeepOutZone> zones) {
  return profiles::usable_zones(zones).zones;
}

// Each axis is judged alone: (NaN, 5, 2) becomes (0, 5, 2).
Axes finite_or_zero(const Axes& point) {
  Axes out = point;
  for (double& v : out) {
    if (!std::isfinite(v)) v = 0.0;
  }
  return out;
}

}  // namespace vemro::keepout
