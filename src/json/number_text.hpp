#pragma once

#include <string>

// Floating-point numbers as JSON text: the fewest significant digits that
// read back to the same double, in plain decimal while the decimal exponent
// lies in -5..15 (300.0, 0.00001, 1000000000000000.0) and in exponent form
// otherwise (1e-6, 1.5e-7, 1e+16). Zero is 0.0 or -0.0.
namespace vemro::json {

// Appends the text of a finite number; a non-finite one is written null.
void append_number(std::string& out, double value);

std::string number_text(double value);

// The same digits as error messages show a number that was found: the
// exponent carries no plus sign (1e16) and non-finite values read NaN, inf.
std::string found_number_text(double value);

}  // namespace vemro::json
