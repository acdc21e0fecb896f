/*
 * Splits a profile's keep-out zones into those the driver can use and those dropped for their
 * shape, and words one warning for each dropped zone.
 */
#include "link/profile_zones.hpp"

#include "checks/keepout_check.hpp"
#include "i18n/text.hpp"

namespace vemro::link {

ProfileZones profile_zones(std::span<const profiles::KeepOutZone> zones) {
  profiles::UsableZones usable = profiles::usable_zones(zones);
  ProfileZones profile{std::move(usable.zones), {}};
  for (const auto& dropped : usable.dropped) {
    // A zone without a name gets a label built from its position, so that the warning still tells
    // which zone is meant.
    const std::string label =
        dropped.name.empty() ? keepout::zone_label({}, dropped.position, keepout::ZoneKind::Machine) : dropped.name;
    profile.warnings.push_back(i18n::format(
        "zone interdite « {} » ignorée : sa forme est inutilisable (taille ou rayon nul ou invalide, ou moins de "
        "3 points), elle ne protège donc rien ; redessinez-la dans les réglages de la machine",
        "no-go zone “{}” ignored: its shape is unusable (a size or radius that is zero or invalid, or fewer than "
        "3 points), so it protects nothing; draw it again in the machine settings",
        label));
  }
  return profile;
}

}  // namespace vemro::link
