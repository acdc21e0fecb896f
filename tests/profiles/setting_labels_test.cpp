/*
 * Checks that setting labels and units follow the current language, and that exactly 34 numbers
 * below 1000 have them.
 */
#include "profiles/setting_labels.hpp"

#include <gtest/gtest.h>

#include "i18n/language.hpp"

namespace vemro::grbl_settings {
namespace {

TEST(SettingLabels, FollowTheProfileLanguageFlag) {
  i18n::set_language("fr");
  auto mask = label_and_unit(2);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->label, "Inversion des impulsions de pas");
  EXPECT_EQ(mask->unit, "masque");
  EXPECT_EQ(label_and_unit(100)->unit, "pas/mm");
  EXPECT_EQ(label_and_unit(120)->label, "Accélération, X");

  i18n::set_language("en");
  EXPECT_EQ(label_and_unit(2)->unit, "mask");
  EXPECT_EQ(label_and_unit(30)->label, "Maximum spindle S value");
  EXPECT_EQ(label_and_unit(122)->unit, "mm/s²");
  EXPECT_EQ(label_and_unit(0)->unit, "µs");
  // The language outlives the call that sets it, so French is put back for whatever runs next in
  // this process.
  i18n::set_language("fr");
}

TEST(SettingLabels, OnlyTheGrbl11SettingsHaveLabels) {
  for (std::uint32_t n : {7u, 9u, 14u, 19u, 28u, 29u, 33u, 103u, 113u, 133u, 200u, 4294967295u}) {
    EXPECT_FALSE(label_and_unit(n)) << n;
  }
  int known = 0;
  // Each hit adds 1, so a single label added or lost anywhere from 0 to 999 changes the total.
  for (std::uint32_t n = 0; n < 1000; ++n) known += label_and_unit(n).has_value();
  EXPECT_EQ(known, 34);
}

}  // namespace
}  // namespace vemro::grbl_settings
