#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vemro::probe {

// A G-code line from a pattern in which each "{}" takes the next number,
// written as G-code writes numbers: three decimals at most, trailing zeros
// and a bare point cut, "-0" written "0", a point in every language.
// gcode_line("G38.2 Z-{} F{}", {25, 150}) gives "G38.2 Z-25 F150".
std::string gcode_line(std::string_view pattern, std::initializer_list<double> numbers);

}  // namespace vemro::probe
