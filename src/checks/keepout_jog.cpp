// How far a continuous jog may go before it meets a keep-out zone.
#include <cmath>
#include <optional>

#include "checks/keepout_check.hpp"
#include "i18n/number_text.hpp"
#include "i18n/text.hpp"

namespace vemro::keepout {

namespace {

// The jog stops this far before the zone, and does not start for less.
constexpr double kStopShort = 0.02;
// Compared with what is left after kStopShort has been taken off, not with the distance to the
// zone.
constexpr double kShortestJog = 0.01;

}  // namespace

// Tests the jog as one straight segment against each placed zone and keeps the nearest contact.
std::expected<double, std::string> check_jog(KeepOutJobCheck& check, const std::optional<machine::Axes>& position,
                                             int axis, bool positive, double distance) {
  // Comes before the doubts are raised, so the tool can still be lifted when the zones cannot be
  // checked.
  if (axis == 2 && positive) return distance;
  check.raise_pending();
  if (!check.doubts.empty()) return std::unexpected(check.doubts.front().message);
  // Tested before the position, so an unknown position does not hold up a jog when all zones are
  // off.
  if (check.active == 0) return distance;
  if (!position) {
    return std::unexpected(i18n::text_string(
        "Zones interdites non vérifiables : position de l'outil inconnue. Attendez que la machine soit au "
        "repos, ou coupez les zones.",
        "No-go zones cannot be checked: the tool position is unknown. Wait for the machine to be idle, or "
        "turn the zones off."));
  }
  const profiles::Point3 start{(*position)[0], (*position)[1], (*position)[2]};
  profiles::Point3 end = start;
  double& moved = axis == 0 ? end.x : axis == 1 ? end.y : end.z;
  moved += positive ? distance : -distance;

  const double radius = check.move_radius();
  const ActiveZone* nearest = nullptr;
  double nearest_distance = distance;
  for (const ActiveZone& zone : check.zones) {
    // A zone with an unconfirmed height is tested as if it had no top, so nothing passes over it.
    const std::optional<double> top =
        zone.height == ZoneHeight::Confirmed ? std::optional<double>(zone.fly_height) : std::nullopt;
    const auto hit = KeepOutZone::segment_contact(zone.shape, start, end, zone.margin + radius, top);
    // `t` is the fraction of the jog at the contact: 0.35 of a 100 mm jog is 35 mm.
    if (hit.hit && hit.t * distance < nearest_distance) {
      nearest = &zone;
      nearest_distance = hit.t * distance;
    }
  }
  if (nearest == nullptr) return distance;
  // A contact at 35 mm allows 34.98 mm. One at 0.025 mm leaves 0.005 mm, which is under
  // kShortestJog, so the jog is refused.
  const double allowed = nearest_distance - kStopShort;
  if (allowed > kShortestJog) return allowed;
  const std::string_view kind = zone_kind_word(nearest->kind);
  // The height shown is the top plus margin in work Z, as the zone was entered, not the machine Z
  // used in the test.
  if (nearest->top) {
    return std::unexpected(i18n::format(
        "Zone interdite « {} » ({}) : déplacement arrêté avant la zone, sous sa hauteur de survol (Z {} mm). Montez Z, "
        "éloignez-vous, ou coupez la zone.",
        "No-go zone “{}” ({}): move stopped before the zone, below its fly-over height (Z {} mm). Raise Z, move "
        "away, or turn the zone off.",
        nearest->label, kind, i18n::format_trimmed(*nearest->top + nearest->margin, 2)));
  }
  return std::unexpected(i18n::format(
      "Zone interdite « {} » ({}) : déplacement arrêté avant la zone, qui n'a pas de hauteur de survol. "
      "Éloignez-vous, ou coupez la zone.",
      "No-go zone “{}” ({}): move stopped before the zone, which has no fly-over height. Move away, or turn the "
      "zone off.",
      nearest->label, kind));
}

}  // namespace vemro::keepout
