/*
 * Checks the two steps that guard a command needing the user's consent: confirm::issue records a
 * pending entry and returns a prompt with its token, then confirm::take looks the token up and
 * uses it. Both work on a Confirmations object the caller owns and are handed the time in
 * milliseconds, so the tests can choose any moment. An entry leaves the pending list when it is
 * used, when it is found too old, or when a later issue clears it out.
 */
#include "machine/confirm.hpp"

#include <gtest/gtest.h>

#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using testing::ScopedLanguage;

constexpr auto kStart = ConfirmAction::StartJob;

// The counter starts at 0 and is raised before use, so the first token ends in 1.
Confirmations book(std::uint64_t instance = 1) { return Confirmations{instance, 0, {}}; }

bool accepted(const std::expected<void, CommandError>& result) { return result.has_value(); }

TEST(Confirmations, TokensHoldTheInstanceAndACounter) {
  ScopedLanguage english("en");
  Confirmations first = book(1);
  Confirmations other = book(7);
  const auto prompt = confirm::issue(first, kStart, 0);
  // The instance fills the upper 32 bits and the counter the lower ones: instance 1 gives
  // 4294967297 first. Two instances therefore give different tokens for the same count, and a
  // token kept from one does not fit the other.
  EXPECT_EQ(prompt.token, (std::uint64_t{1} << 32) | 1);
  EXPECT_EQ(prompt.action, kStart);
  EXPECT_EQ(prompt.prompt,
            "Start machining? The spindle will turn: stay near the machine, with your hand on the "
            "emergency stop.");
  EXPECT_EQ(confirm::issue(first, kStart, 0).token, (std::uint64_t{1} << 32) | 2);
  EXPECT_EQ(confirm::issue(other, kStart, 0).token, (std::uint64_t{7} << 32) | 1);
}

TEST(Confirmations, ATokenServesOnceWithinTwoMinutes) {
  struct Case {
    std::uint64_t used_at;
    bool accepted;
  };
  // Issued at 1000, a token is good up to and including 121000, which is 1000 + 120000, and too
  // old at 121001. A time of 500, before the issue, is accepted: a bare unsigned 500 - 1000 would
  // wrap to a huge age and refuse it.
  const Case cases[] = {{1000, true}, {121000, true}, {121001, false}, {500, true}};
  for (const auto& c : cases) {
    Confirmations confirmations = book();
    const auto token = confirm::issue(confirmations, kStart, 1000).token;
    EXPECT_EQ(accepted(confirm::take(confirmations, token, kStart, kStart, c.used_at)), c.accepted) << c.used_at;
    // Accepted or too old, the token is gone.
    EXPECT_TRUE(confirmations.pending.empty()) << c.used_at;
    // The second try uses the same moment as the first, so it fails because the entry is gone and
    // not because time has passed.
    EXPECT_EQ(confirm::take(confirmations, token, kStart, kStart, c.used_at).error(),
              CommandError(CommandError::ConfirmationMissing));
  }
}

TEST(Confirmations, TheActionsMustMatch) {
  Confirmations confirmations = book();
  const auto token = confirm::issue(confirmations, ConfirmAction::SpindleCommand, 0).token;
  // Presented with another action than its own: not found, still pending.
  EXPECT_FALSE(accepted(confirm::take(confirmations, token, ConfirmAction::SpindleOn, ConfirmAction::SpindleOn, 0)));
  EXPECT_EQ(confirmations.pending.size(), 1u);
  // Found under its own action but for a command that expects another: used up.
  EXPECT_FALSE(
      accepted(confirm::take(confirmations, token, ConfirmAction::SpindleCommand, ConfirmAction::SpindleOn, 0)));
  EXPECT_TRUE(confirmations.pending.empty());
}

TEST(Confirmations, IssuingDropsExpiredEntriesAndKeepsTheOrder) {
  Confirmations confirmations = book();
  const auto old = confirm::issue(confirmations, kStart, 0).token;
  const auto a = confirm::issue(confirmations, ConfirmAction::Probing, 50000).token;
  const auto b = confirm::issue(confirmations, ConfirmAction::ResumeJob, 60000).token;
  // Issuing at 120001 makes the first entry 120001 ms old, just past the limit, and drops it. The
  // other two are 70001 and 60001 ms old and stay, ahead of the new one. This clearing keeps
  // prompts that were never answered from piling up.
  const auto c = confirm::issue(confirmations, ConfirmAction::SpindleOn, 120001).token;
  // Must stop the test on a wrong size, since the next lines index the list.
  ASSERT_EQ(confirmations.pending.size(), 3u);
  EXPECT_NE(confirmations.pending[0].token, old);
  EXPECT_EQ(confirmations.pending[0].token, a);
  EXPECT_EQ(confirmations.pending[1].token, b);
  EXPECT_EQ(confirmations.pending[2].token, c);
}

TEST(Confirmations, PromptsInBothLanguages) {
  {
    ScopedLanguage english("en");
    EXPECT_EQ(confirm::prompt_text(ConfirmAction::ResumeJob),
              "Resume machining? The spindle will restart: keep your hands away from the tool.");
  }
  ScopedLanguage french("fr");
  EXPECT_EQ(confirm::prompt_text(ConfirmAction::Probing),
            "Lancer le palpage ? La machine va se déplacer seule d'un point à l'autre, broche arrêtée : "
            "sonde branchée et testée, mains hors de la zone de travail, la main sur l'arrêt d'urgence.");
}

}  // namespace
}  // namespace vemro::machine
