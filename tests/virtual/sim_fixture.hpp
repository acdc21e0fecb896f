#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "virtual/cnc_sim.hpp"

// Set-ups and small drivers shared by the simulated controller's tests.
namespace vemro::virt::testing {

inline constexpr double kForever = std::numeric_limits<double>::infinity();

// The machine a virtual link builds for a 300 x 180 x 45 router: homing on
// ($22 = 1, so it starts in Alarm), hard limits on, X and Y homing toward
// their negative ends, the carriage off where the controller believes it is.
inline SimSetup router_setup() {
  SimSetup setup;
  setup.stock_top = -24.75;
  setup.tool_change_ms = 3000;
  setup.atc_slots = 8;
  setup.settings = {{21, "1"},         {22, "1"},        {23, "3"},         {30, "10000"},   {110, "1000.000"},
                    {120, "50.000"},   {130, "300.000"}, {111, "1000.000"}, {121, "50.000"}, {131, "180.000"},
                    {112, "1000.000"}, {122, "50.000"},  {132, "45.000"}};
  for (uint32_t tool = 1; tool <= 99; ++tool) {
    constexpr double kLengths[] = {0.0, 1.5, -2.0, 3.25};
    setup.tool_lengths.emplace_back(tool, kLengths[(tool - 1) % 4]);
  }
  setup.initial_carriage_offset = {-150, -90, -9};
  setup.planner_size = 15;
  return setup;
}

// A controller that starts Idle with the built-in settings, its carriage
// where it believes, the stock far below: motion without surprises.
inline SimSetup plain_setup(std::vector<std::pair<uint32_t, std::string>> settings = {}) {
  SimSetup setup;
  setup.stock_top = -1000;
  setup.settings = std::move(settings);
  return setup;
}

// A line and the answer it gets, without its CR LF.
struct LineAnswer {
  std::string_view line;
  std::string_view answer;
};

// Sends one line, runs to rest and returns everything the controller wrote.
inline std::string send(CncSim& sim, std::string_view line) {
  sim.input(std::string(line) + "\n");
  sim.run_for(kForever);
  return sim.take_output();
}

// A built controller whose greeting has been read.
inline CncSim quiet_sim(SimSetup setup) {
  CncSim sim(std::move(setup));
  sim.take_output();
  return sim;
}

}  // namespace vemro::virt::testing
