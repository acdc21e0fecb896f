#pragma once

// Runs bash for the tests of the project's shell texts (the run script's
// argument reading, the README's walk-through): with only the environment
// given, its standard output read to the end.

#include <string>
#include <vector>

namespace vemro::hub::testing {

struct BashRun {
  int status = -1;  // -1: bash could not start or did not end by itself
  std::string out;
};

// `bash -c script arguments...`: the first argument is the script's $0.
BashRun run_bash(const std::string& script, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment);

}  // namespace vemro::hub::testing
