#include "protocol/number_ranges.hpp"

#include "machine/command_error.hpp"

namespace vemro::vue {

std::string out_of_range(std::string_view key, const NumberRange& range) {
  return machine::CommandError::invalid_value(profiles::range_text(key, range)).text();
}

}  // namespace vemro::vue
