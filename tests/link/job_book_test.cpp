#include "link/job_book.hpp"

#include <gtest/gtest.h>

#include "support/language_scope.hpp"

namespace vemro::link {
namespace {

using usage::EndReason;
using usage::JournalReason;

TEST(JobBook, JournalsTheFirstReasonOfAJob) {
  vemro::testing::LanguageScope english("en");
  struct Case {
    std::vector<EndReason> reasons;
    bool completed;
    usage::JournalEvent event;
    std::optional<JournalReason> reason;
    std::optional<std::string> detail;
    std::optional<std::uint8_t> code;
  };
  const Case kCases[] = {
      {{}, true, usage::JournalEvent::End, std::nullopt, std::nullopt, std::nullopt},
      {{EndReason::stopped()}, true, usage::JournalEvent::End, std::nullopt, std::nullopt, std::nullopt},
      {{}, false, usage::JournalEvent::Interrupted, JournalReason::Unknown, "unknown cause", std::nullopt},
      {{EndReason::alarm(1, "hard limit"), EndReason::emergency_stop()},
       false,
       usage::JournalEvent::Interrupted,
       JournalReason::Alarm,
       "alarm 1: hard limit",
       1},
      {{EndReason::emergency_stop(), EndReason::closed()},
       false,
       usage::JournalEvent::Interrupted,
       JournalReason::EmergencyStop,
       "STOP requested",
       std::nullopt},
      {{EndReason::error(20, 7, "unsupported command")},
       false,
       usage::JournalEvent::Interrupted,
       JournalReason::Error,
       "error 20 at line 7: unsupported command",
       20},
  };
  for (const auto& c : kCases) {
    JobBook book;
    book.record_reason(EndReason::reset());  // no job yet: dropped
    const auto start = book.start(usage::JobStart{1000, "a.nc", "sim", 40, "Atelier", {}, {}, {}}, 5000);
    EXPECT_EQ(start.event, usage::JournalEvent::Start);
    for (const auto& reason : c.reasons) book.record_reason(reason);
    book.set_acked(12);
    const auto end = book.end(c.completed, 7500, 1002500, "sim", "Atelier");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->event, c.event);
    EXPECT_EQ(end->job, 1000u);
    EXPECT_EQ(end->lines_done, c.completed ? 40u : 12u);
    EXPECT_EQ(end->duration_s, 2.5);
    EXPECT_EQ(end->reason, c.reason);
    EXPECT_EQ(end->detail, c.detail);
    EXPECT_EQ(end->code, c.code);
    EXPECT_FALSE(book.job());
    EXPECT_FALSE(book.end(false, 8000, 0, "sim", {}));  // ended once
  }
  vemro::testing::LanguageScope french("fr");
  JobBook book;
  book.start(usage::JobStart{1, "a", "sim", 1, {}, {}, {}, {}}, 0);
  EXPECT_EQ(book.end(false, 0, 0, "sim", {})->detail, "cause inconnue");
}

}  // namespace
}  // namespace vemro::link
