/*
 * Checks that profile_zones keeps the usable zones of a profile and leaves out those whose shape
 * is unusable, with one warning for each, in list order and in the current language.
 */
#include "link/profile_zones.hpp"

#include <gtest/gtest.h>

#include "support/language_scope.hpp"

namespace vemro::link {
namespace {

using profiles::KeepOutZone;
using profiles::ZoneShape;

// A zone drawn without a width protects nothing: the operator who drew it
// is told, by its name or, unnamed, by its place in the profile's list.
TEST(ProfileZones, AZoneLeftOutForItsShapeIsToldInBothLanguages) {
  KeepOutZone clamp;
  clamp.name = "Clamp";
  // A negative margin does not cost the zone its place: it is kept, with the margin brought up to
  // 0.
  clamp.margin = -10;
  KeepOutZone vice;
  // The blanks around the name must not reach the warning, which quotes “Vice”.
  vice.name = " Vice ";
  vice.shape = ZoneShape{ZoneShape::Rect{0, 0, 0, 5}};
  KeepOutZone unnamed;
  // Two points, one short of a polygon. With no name, the zone is told by its place counted from 1
  // over the whole list, the kept one included, hence “machine zone 3”.
  unnamed.shape = ZoneShape{ZoneShape::Polygon{{{0, 0}, {1, 1}}}};
  const std::vector<KeepOutZone> zones = {clamp, vice, unnamed};

  struct Case {
    const char* language;
    std::vector<std::string> warnings;
  };
  const Case kCases[] = {
      {"en",
       {"no-go zone “Vice” ignored: its shape is unusable (a size or radius that is zero or invalid, or fewer than 3 "
        "points), so it protects nothing; draw it again in the machine settings",
        "no-go zone “machine zone 3” ignored: its shape is unusable (a size or radius that is zero or invalid, or "
        "fewer than 3 points), so it protects nothing; draw it again in the machine settings"}},
      {"fr",
       {"zone interdite « Vice » ignorée : sa forme est inutilisable (taille ou rayon nul ou invalide, ou moins de 3 "
        "points), elle ne protège donc rien ; redessinez-la dans les réglages de la machine",
        "zone interdite « zone de machine 3 » ignorée : sa forme est inutilisable (taille ou rayon nul ou invalide, "
        "ou moins de 3 points), elle ne protège donc rien ; redessinez-la dans les réglages de la machine"}},
  };
  for (const auto& c : kCases) {
    // The warnings are worded inside profile_zones, so the language must be in force before the
    // call.
    vemro::testing::LanguageScope language(c.language);
    const ProfileZones profile = profile_zones(zones);
    ASSERT_EQ(profile.zones.size(), 1u) << c.language;
    EXPECT_EQ(profile.zones[0].margin, 0) << c.language;
    EXPECT_EQ(profile.warnings, c.warnings) << c.language;
  }
}

}  // namespace
}  // namespace vemro::link
