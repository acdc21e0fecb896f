#pragma once

#include <string>
#include <vector>

#include "hub/hub_state.hpp"

namespace vemro::hub::testing {

// The hub's log lines taken since the last call, without their time and
// level prefix.
inline std::vector<std::string> log_texts(HubState& state) {
  std::vector<std::string> texts;
  for (const auto& line : state.take_log_lines()) texts.push_back(line.substr(line.find("] ") + 2));
  return texts;
}

}  // namespace vemro::hub::testing
