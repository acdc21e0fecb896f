// A few seeded random days at the machine on each kind of simulated
// controller (days/random_days.hpp says what a day sends and what it
// checks). The long run, a thousand days of fifty steps per kind, is
// bench/system/random_days_bench.cpp; a day it finds wrong is replayed
// here by adding its seed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "days/random_days.hpp"

namespace vemro::days {
namespace {

class RandomDays : public ::testing::TestWithParam<ControllerKind> {};

TEST_P(RandomDays, EveryAnswerShowsItsEffectAndNothingMovesUnasked) {
  for (const std::uint32_t seed : {1u, 2u}) {
    const DaySettings settings{.kind = GetParam(), .seed = seed, .steps = 14, .speed_factor = 30};
    const DayOutcome outcome = run_day(settings);
    if (!outcome.problems.empty()) ADD_FAILURE() << day_report(settings, outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(EachController, RandomDays, ::testing::ValuesIn(soak::kAllKinds),
                         [](const auto& info) { return std::string(soak::kind_name(info.param)); });

}  // namespace
}  // namespace vemro::days
