#include <string_view>
#include <vector>

#include "hub/hub_program.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return vemro::hub::run_program(arguments);
}
