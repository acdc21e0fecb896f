#pragma once

#include <string>
#include <string_view>

namespace vemro::net::http {

// For query values: ASCII letters, digits and "-._~" stay; every other byte
// of the UTF-8 form becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// For query keys and values: "+" becomes a space, "%" and two hexadecimal
// digits (either case) become their byte, a "%" without two such digits
// stays as it is; the result is UTF-8 text with invalid sequences replaced.
std::string percent_decode(std::string_view text);

// The same for paths and header values, where '+' stays a '+'.
std::string percent_decode_keep_plus(std::string_view text);

}  // namespace vemro::net::http
