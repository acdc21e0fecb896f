#include "machine/commands_classify.hpp"

#include <gtest/gtest.h>

namespace vemro::driver::commands {
namespace {

TEST(ClassifyLine, SortsConsoleLinesForTheirChecks) {
  using K = ConsoleLineKind;
  struct Case {
    std::string_view line;
    ConsoleLineKind expected;
  };
  const Case cases[] = {
      {"$J=G91 X10 F500", {K::Jog, "G91X10F500", false}},
      {" $j = g91\u00a0x-2 f100 (left)", {K::Jog, "G91X-2F100", false}},
      {"$J=", {K::Jog, "", false}},
      {"$F=/job.nc", {K::BoardFile, "", false}},
      {"$sd/run=/job.nc", {K::BoardFile, "", false}},
      {"$N0=G20", {K::StartupLine, "", false}},
      {"$N", {K::Command, "", false}},
      {"$h", {K::Command, "", true}},
      {"$HZ", {K::Command, "", true}},
      {"$X", {K::Command, "", false}},
      {"$13=1", {K::Command, "", false, true}},
      {" $ 110 = 5000 ", {K::Command, "", false, true}},
      {"$=1", {K::Command, "", false, false}},
      {"$I=x", {K::Command, "", false, false}},
      {"$", {K::Command, "", false}},
      {" ? ", {K::Command, "", false}},
      {"!", {K::Command, "", false}},
      {"~", {K::Command, "", false}},
      {"X", {K::GCode, "", false}},
      {"", {K::GCode, "", false}},
      {"(only a comment)", {K::GCode, "", false}},
      {"G0 X10 ; $H", {K::GCode, "", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_line(c.line), c.expected) << c.line;
}

}  // namespace
}  // namespace vemro::driver::commands
