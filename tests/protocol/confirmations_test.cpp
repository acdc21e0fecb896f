/*
 * Checks the life of a numbered confirmation. Asking stores a token and an action under the next
 * number and gives the client that number; taking the number hands back both and uses it up, so a
 * second take gets a refusal worded in the current language. A separate record ties numbers to the
 * device that asked, and must be cleared when the link changes. Both keep a bounded count and drop
 * their oldest entries first.
 */
#include "protocol/confirmations.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"
#include "machine/confirm.hpp"
#include "support/language_scope.hpp"

namespace vemro::vue {
namespace {

using machine::ConfirmAction;
using vemro::testing::LanguageScope;

TEST(PendingConfirmations, NumbersStartAtOneAndTheAnswerNamesTheAction) {
  PendingConfirmations ring;
  // The token, 900 here, does not appear in the answer: only take gives it back.
  EXPECT_EQ(json::to_compact(ring.ask("Start the spindle?", 900, ConfirmAction::SpindleOn)),
            R"({"action":"spindle_on","id":1,"message":"Start the spindle?"})");
  EXPECT_EQ(ring.ask("Erase?", 901, ConfirmAction::ResetController)["id"], 2);
  const auto taken = ring.take(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (TakenConfirmation{901, ConfirmAction::ResetController}));
}

TEST(PendingConfirmations, EachNumberServesOnceAndOnlyTheNewestSixteenWait) {
  LanguageScope english("en");
  const std::string missing = "confirmation missing, expired or already used: ask for it again";
  PendingConfirmations ring;
  // Token 100 + i differs from its number i, so a mix-up of the two would show: number 2 must give
  // 102.
  for (std::uint64_t i = 1; i <= 17; ++i) ring.ask("?", 100 + i, ConfirmAction::StartJob);
  EXPECT_EQ(ring.take(1).error(), missing);  // pushed out by the 17th
  EXPECT_EQ(ring.take(2)->token, 102u);
  EXPECT_EQ(ring.take(2).error(), missing);  // already used
  ring.remove(3);
  ring.remove(99);  // never asked: no error
  EXPECT_EQ(ring.take(3).error(), missing);
  // Of 17 asked, 1 was pushed out, 2 taken and 3 removed, which leaves 4 to 17.
  EXPECT_EQ(ring.entries().size(), 14u);
  EXPECT_EQ(ring.entries().front().number, 4u);
  EXPECT_EQ(ring.ask("?", 1, ConfirmAction::Probing)["id"], 18);  // a number never comes back
}

TEST(PendingConfirmations, TheRefusalFollowsTheLanguage) {
  LanguageScope french("fr");
  PendingConfirmations ring;
  EXPECT_EQ(ring.take(1).error(), "confirmation absente, expirée ou déjà utilisée : redemandez-la");
}

TEST(ConfirmActionNames, ClientsNameEachActionExactly) {
  EXPECT_EQ(from_name<ConfirmAction>("start_job"), ConfirmAction::StartJob);
  EXPECT_EQ(from_name<ConfirmAction>("probing"), ConfirmAction::Probing);
  EXPECT_EQ(json_name(ConfirmAction::SpindleCommand), "spindle_command");
  // Names match case and all, and an unknown one gives no action rather than a default.
  EXPECT_EQ(from_name<ConfirmAction>("Start_job"), std::nullopt);
  EXPECT_EQ(from_name<ConfirmAction>(""), std::nullopt);
}

TEST(ConfirmationOwners, ANumberServesOnlyTheDeviceThatAskedForIt) {
  ConfirmationOwners owners;
  owners.record(1, "phone-a");
  owners.record(2, "tablet-b");
  EXPECT_TRUE(owners.belongs_to(1, "phone-a"));
  EXPECT_FALSE(owners.belongs_to(1, "tablet-b"));
  EXPECT_FALSE(owners.belongs_to(3, "phone-a"));  // asked by nobody
  owners.remove(1);
  EXPECT_FALSE(owners.belongs_to(1, "phone-a"));  // used
  // Numbers 3 to 66 make exactly 64 records, so 2 falls out while 3, the oldest left, still holds.
  for (std::uint64_t n = 3; n <= 66; ++n) owners.record(n, "phone-a");
  EXPECT_FALSE(owners.belongs_to(2, "tablet-b"));  // pushed out by 64 newer asks
  EXPECT_TRUE(owners.belongs_to(3, "phone-a"));
}

TEST(ConfirmationOwners, ANewLinkStartsWithoutOwners) {
  // Numbers restart at 1 on every link: a device's number of the old link
  // must not pass for another device's number of the new one.
  ConfirmationOwners owners;
  owners.record(1, "phone-a");
  owners.link_changed();
  owners.record(1, "tablet-b");
  EXPECT_FALSE(owners.belongs_to(1, "phone-a"));
  EXPECT_TRUE(owners.belongs_to(1, "tablet-b"));
}

}  // namespace
}  // namespace vemro::vue
