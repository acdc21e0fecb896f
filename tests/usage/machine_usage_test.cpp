/*
 * Checks with one table how MaintenanceTask::sanitize treats a client's task: it returns a
 * corrected copy where the values can be brought into range, and nullopt where they cannot.
 */
#include "usage/machine_usage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include "support/float_values.hpp"

namespace vemro::usage {
namespace {

using vemro::testing::kInf;

TEST(SanitizeTask, BoundsWhatAClientSends) {
  struct Case {
    MaintenanceTask given;
    std::optional<MaintenanceTask> expected;
  };
  const std::string hundred = std::string(99, 'a') + "\xc3\xa9";  // 100 characters, 101 bytes
  // Names lose outer white space, no-break spaces included, and are then cut to 80 characters, not
  // bytes: 79 "b" and an "é" stay whole at 81 bytes. The second field is capped at 100000 but
  // refused when zero, negative, infinite or NaN; the fourth is held between 0 and 1e7, with NaN
  // becoming 0. A name left empty by trimming refuses the task.
  const Case kCases[] = {
      {{" \t Huile\u00a0 ", 10, Basis::Spindle, 3, "x"}, MaintenanceTask{"Huile", 10, Basis::Spindle, 3, "x"}},
      {{std::string(79, 'b') + "\xc3\xa9" + "cd", 1, Basis::Machine, 0, ""},
       MaintenanceTask{std::string(79, 'b') + "\xc3\xa9", 1, Basis::Machine, 0, ""}},
      {{hundred, 1, Basis::Machine, 0, ""}, MaintenanceTask{std::string(80, 'a'), 1, Basis::Machine, 0, ""}},
      {{"a", 200000, Basis::Machine, 2e7, ""}, MaintenanceTask{"a", 100000, Basis::Machine, 1e7, ""}},
      {{"a", 1, Basis::Machine, -5, ""}, MaintenanceTask{"a", 1, Basis::Machine, 0, ""}},
      {{"a", 1, Basis::Machine, NAN, ""}, MaintenanceTask{"a", 1, Basis::Machine, 0, ""}},
      {{"a", 0, Basis::Machine, 0, ""}, std::nullopt},
      {{"a", -3, Basis::Machine, 0, ""}, std::nullopt},
      {{"a", kInf, Basis::Machine, 0, ""}, std::nullopt},
      {{"a", NAN, Basis::Machine, 0, ""}, std::nullopt},
      {{" \u3000 ", 10, Basis::Machine, 0, ""}, std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(MaintenanceTask::sanitize(c.given), c.expected) << c.given.name;
}

}  // namespace
}  // namespace vemro::usage
