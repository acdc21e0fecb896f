// A short soak of the running hub on each kind of simulated controller:
// a job of 1500 moves while 32 devices poll. The controller must have
// executed every move once and in order, the hub must report and keep the
// job's end and counters, and its resident memory must not grow while the
// job runs; FluidNC once more over its WebSocket, whose board frames what
// it writes and pushes its status unasked. The full soak is
// bench/system/soak_bench.cpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "system/soak_fixture.hpp"

namespace vemro::soak {
namespace {

// Under AddressSanitizer the hub's resident memory also holds the
// sanitizer's per-thread caches and size classes, which grow with the
// request threads the pollers keep alive and are never given back; the
// optimised build holds to the tighter figure.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kMemorySlackKib = 16 * 1024;
#else
constexpr std::uint64_t kMemorySlackKib = 4 * 1024;
#endif

struct SoakCase {
  ControllerKind kind;
  Channel channel = Channel::Usual;
};

std::vector<SoakCase> soak_cases() {
  std::vector<SoakCase> cases;
  for (const ControllerKind kind : kAllKinds) cases.push_back({kind});
  cases.push_back({ControllerKind::FluidNc, Channel::WebSocket});
  return cases;
}

class Soak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(Soak, EveryMoveOnceInOrderWithTheJournalCountersAndMemoryRight) {
  // The machine, 30 times faster than real time, still sets the pace under
  // the sanitizers, so that the hub sees it run.
  const SoakOutcome outcome = run_soak({.kind = GetParam().kind,
                                        .channel = GetParam().channel,
                                        .moves = 1500,
                                        .speed_factor = 30,
                                        .pollers = 32,
                                        .poll_period_ms = 100});
  ASSERT_FALSE(outcome.failure) << *outcome.failure << "\nstatus: " << outcome.final_status;
  for (const std::string& problem : soak_problems(outcome, kMemorySlackKib)) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(EachController, Soak, ::testing::ValuesIn(soak_cases()), [](const auto& info) {
  const std::string name(kind_name(info.param.kind));
  return info.param.channel == Channel::WebSocket ? name + "OverWebSocket" : name;
});

}  // namespace
}  // namespace vemro::soak
