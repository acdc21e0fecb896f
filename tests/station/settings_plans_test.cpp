// Settings write plans against the settings a controller reported.
#include "station/settings_plans.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/language_scope.hpp"

namespace vemro::station {
namespace {

// Builds the settings a controller would have reported, has SettingsPlans compare them with the
// wanted values, and checks the plan or the refusal that comes back. A plan is made first, then
// taken by its id, and refuse_plan_write judges the plan taken. Ids count up from 1 within one
// SettingsPlans, so the ids written in the tests depend on the order of the plan calls before
// them. Only setting 110 gets a description here, so other settings appear in plans with an empty
// name and unit.
link::SettingsAndDescriptions controller(std::initializer_list<std::pair<std::uint32_t, std::string_view>> values) {
  link::SettingsAndDescriptions read;
  for (const auto& [number, value] : values) read.settings.insert_line(number, value);
  read.descriptions[110] = {110, "X max rate", "mm/min"};
  return read;
}

constexpr std::string_view kNothing = "no setting to write: the values already match the controller";

TEST(SettingsPlans, KeepTheWritesThatChangeSomethingWithTheControllersWords) {
  vemro::testing::LanguageScope english("en");
  SettingsPlans plans;
  const auto read = controller({{11, "0.010"}, {110, "10"}, {100, "800"}});

  // Equal as numbers, not a number, too long, or a manufacturer's setting
  // without the section unlocked: nothing to write.
  for (const grbl_settings::SettingsMap& wanted :
       {grbl_settings::SettingsMap{{110, "10.000"}}, grbl_settings::SettingsMap{{110, "fast"}},
        grbl_settings::SettingsMap{{110, std::string(33, '1')}}, grbl_settings::SettingsMap{{100, "801"}}}) {
    auto plan = plans.plan(read, wanted, false);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), kNothing);
  }

  // A setting the controller never reported may be written; a setting only
  // the controller has is left alone.
  auto plan = plans.plan(read, {{110, " 5000 "}, {120, "25"}}, false);
  ASSERT_TRUE(plan) << plan.error();
  // The id is 1 although four requests came before: a refused one uses up no id. The text can be
  // compared whole because nlohmann's default objects keep their keys sorted.
  EXPECT_EQ(plan->dump(),
            R"({"id":1,"vendor":false,"writes":[)"
            R"({"after":"5000","before":"10","name":"X max rate","setting":110,"unit":"mm/min","vendor":false},)"
            R"({"after":"25","before":null,"name":"","setting":120,"unit":"","vendor":false}]})");

  // The same change from 800 to 801 was refused above with the section locked. This second plan
  // gets id 2, which is taken below.
  auto vendor = plans.plan(read, {{100, "801"}}, true);
  ASSERT_TRUE(vendor);
  EXPECT_EQ((*vendor)["writes"][0]["vendor"], true);
  auto taken = plans.take(2);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(refuse_plan_write(*taken));
  EXPECT_FALSE(plans.take(2)) << "a plan is taken once";
}

TEST(SettingsPlans, ANinthPlanPushesTheFirstOutAndForgottenPlansAreGone) {
  vemro::testing::LanguageScope english("en");
  SettingsPlans plans;
  const auto read = controller({{110, "10"}});
  // Nothing read from the controller gives an error of its own, and the nine plans that follow
  // still start at id 1.
  EXPECT_EQ(plans.plan(link::SettingsAndDescriptions{}, {{110, "5"}}, false).error(),
            "settings not read yet: wait for the machine to answer");
  // Plan i gets id i + 1 and the value 20 + i, so id 2 holds 21; the ninth plan leaves ids 2 to 9.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(plans.plan(read, {{110, std::to_string(20 + i)}}, false));
  EXPECT_FALSE(plans.take(1));
  plans.forget(3);
  EXPECT_FALSE(plans.take(3));
  auto second = plans.take(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->writes, (std::vector<machine::SettingWrite>{{110, "21"}}));
}

TEST(SettingsPlans, AManufacturersSettingNeedsAPlanMadeUnlocked) {
  SettingsWritePlan plan{.id = 1, .writes = {{27, "1"}}, .vendor = false};
  for (const char* language : {"en", "fr"}) {
    vemro::testing::LanguageScope scope(language);
    // An empty result means the plan may be written, so the reason is read only once it is known
    // to be there.
    ASSERT_TRUE(refuse_plan_write(plan));
    // The string_view makes this compare the characters; two plain pointers would compare
    // addresses.
    EXPECT_EQ(*refuse_plan_write(plan), language == std::string_view("en")
                                            ? "manufacturer setting: unlock the manufacturer settings section first"
                                            : "réglage du constructeur : déverrouillez d'abord la section des "
                                              "réglages du constructeur");
  }
  plan.vendor = true;
  EXPECT_FALSE(refuse_plan_write(plan));
}

}  // namespace
}  // namespace vemro::station
