/*
 * Feeds an accumulator clock readings in milliseconds with busy and turning flags, then checks
 * both its running totals and what reaches the counter file. tick() adds up time in memory, and
 * flush() adds it to the file, which keeps seconds and is read back here with read_counter(). A
 * first tick must come before any time counts, since each step is measured from the tick before
 * it.
 */
#include "usage/usage_accumulator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"
#include "usage/counter_store.hpp"

namespace vemro::usage {
namespace {

using vemro::testing::LanguageScope;
using testing::TempFolder;

TEST(UsageAccumulator, CountsBusyAndTurningTimeInCappedSteps) {
  struct Step {
    std::uint64_t now;
    bool busy;
    bool turning;
    std::uint64_t machine_ms;
    std::uint64_t spindle_ms;
  };
  // The flags given with a tick decide where the step ending there goes: at 13100 the spindle gets
  // nothing although it turned at 1100. The clock going back still moves the reference, so 12500
  // counts 500 ms from 12000.
  constexpr Step kSteps[] = {
      {1000, true, true, 0, 0},                                           // the first tick only takes the time
      {1100, true, true, 100, 100},     {13100, true, false, 5100, 100},  // a 12 s stall counts 5 s
      {12000, true, true, 5100, 100},                                     // the clock went back: nothing
      {12500, false, true, 5100, 600},                                    // the spindle turns while idle
      {12600, false, false, 5100, 600},
  };
  UsageAccumulator acc(std::filesystem::path("unused.json"));
  for (const auto& s : kSteps) {
    acc.tick(s.now, s.busy, s.turning);
    EXPECT_EQ(acc.machine_ms(), s.machine_ms) << s.now;
    EXPECT_EQ(acc.spindle_ms(), s.spindle_ms) << s.now;
  }
}

TEST(UsageAccumulator, CountsNothingWithoutAFileOrOnTheVirtualMachine) {
  TempFolder folder;
  const auto path = folder / "cnc.json";
  for (auto acc : {UsageAccumulator(), UsageAccumulator::for_session(std::nullopt, false),
                   UsageAccumulator::for_session(path, true)}) {
    EXPECT_FALSE(acc.counting());
    acc.tick(0, true, true);
    acc.tick(1000, true, true);
    EXPECT_EQ(acc.machine_ms(), 0u);
    EXPECT_FALSE(acc.flush(1000, true));
  }
  // The same path does count on a real machine, and creating the accumulator writes no file by
  // itself.
  EXPECT_TRUE(UsageAccumulator::for_session(path, false).counting());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UsageAccumulator, WritesEveryThirtySecondsOrWhenFinal) {
  TempFolder folder;
  const auto path = folder / "Compteurs" / "cnc.json";
  auto acc = UsageAccumulator::for_session(path, false);
  // flush() returns a warning or nothing, so a false result does not tell a write from a skipped
  // one; the file itself has to be looked at.
  EXPECT_FALSE(acc.flush(60000, true));  // nothing counted: nothing written
  EXPECT_FALSE(std::filesystem::exists(path));

  acc.tick(0, false, false);
  for (std::uint64_t t = 1000; t < 30000; t += 1000) {
    acc.tick(t, true, t >= 20000);
    EXPECT_FALSE(acc.flush(t, false));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  acc.tick(30000, true, true);
  EXPECT_FALSE(acc.flush(30000, false));
  // A successful write takes the written time out of memory. The next flush therefore adds 1.234 s
  // to the 30 s in the file, and no second is counted twice.
  EXPECT_EQ(acc.machine_ms(), 0u);
  EXPECT_EQ(read_counter(path)->usage.machine_s, 30);
  EXPECT_EQ(read_counter(path)->usage.spindle_s, 11);

  // A job's end writes at once, without waiting for the next 30 s.
  acc.tick(31234, true, false);
  EXPECT_FALSE(acc.flush(31234, true));
  EXPECT_DOUBLE_EQ(read_counter(path)->usage.machine_s, 31.234);
}

TEST(UsageAccumulator, AFailedWriteKeepsTheTimeForTheNext) {
  LanguageScope english("en");
  TempFolder folder;
  const auto path = folder / "cnc.json";
  // A directory under the temporary file's name makes the write fail, until it is removed below.
  std::filesystem::create_directories(folder / "cnc.json.tmp");
  auto acc = UsageAccumulator::for_session(path, false);
  acc.tick(0, false, false);
  acc.tick(1234, true, true);
  auto warning = acc.flush(1234, true);
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->starts_with("counter: cannot write (" + path.string() + "): ")) << *warning;
  EXPECT_EQ(acc.machine_ms(), 1234u);
  EXPECT_EQ(acc.spindle_ms(), 1234u);

  acc.tick(2000, true, false);
  EXPECT_TRUE(acc.flush(31234, false));  // due again 30 s later, fails again
  std::filesystem::remove(folder / "cnc.json.tmp");
  EXPECT_FALSE(acc.flush(31235, true));
  EXPECT_EQ(read_counter(path)->usage.machine_s, 2.0);
  EXPECT_EQ(read_counter(path)->usage.spindle_s, 1.234);
}

}  // namespace
}  // namespace vemro::usage
