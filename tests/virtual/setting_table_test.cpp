/*
 * Checks how setting values become stored text, and how the typed readers cope with text that is
 * missing, out of range or not a number.
 */
#include "virtual/setting_table.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace vemro::virt {
namespace {

TEST(SettingTableText, StoredForms) {
  EXPECT_EQ(SettingTable::typed_text(500, "500"), "500");
  // The typed text picks the form: with a decimal point the value gets three decimals, without
  // one, as in "1E3", it stays whole.
  EXPECT_EQ(SettingTable::typed_text(500, "500.0"), "500.000");
  EXPECT_EQ(SettingTable::typed_text(0.01, "0.01"), "0.010");
  EXPECT_EQ(SettingTable::typed_text(1000, "1E3"), "1000");
  EXPECT_EQ(fixed3(800), "800.000");
}

TEST(SettingTableReaders, FallBackOnTheirDefaults) {
  SettingTable table;
  EXPECT_EQ(table.entries().size(), 34u);
  EXPECT_EQ(table.entries().at(25), "1000.000");
  table.set_text(13, "NaN");
  table.set_text(110, "0.5");
  table.set_text(10, "-3");
  table.set_text(23, "7.9");
  EXPECT_TRUE(table.flag(13));    // NaN counts as set
  EXPECT_EQ(table.value(13), 0);  // but reads as no number
  EXPECT_FALSE(table.flag(999));
  EXPECT_EQ(table.at_least(110, 1.0), 1.0);
  EXPECT_EQ(table.at_least(999, 1.0), 1.0);
  // A negative mask reads as 0, and a fraction is cut off, so 7.9 gives 7.
  EXPECT_EQ(table.mask(10), 0u);
  EXPECT_EQ(table.mask(23), 7u);
  table.reset_to_defaults();
  EXPECT_EQ(table.entries().at(13), "0");
}

}  // namespace
}  // namespace vemro::virt
