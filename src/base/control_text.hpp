#pragma once

#include <string>
#include <string_view>

// Control characters in texts that come from clients. A name holding a line
// feed or an escape sequence could forge or garble a console line, so such
// texts are refused where they name a device and cleaned where they are
// only shown.
namespace vemro::base {

// Whether the UTF-8 text holds a control character: U+0000 to U+001F,
// U+007F or U+0080 to U+009F.
bool has_control_character(std::string_view text);

// The text with each control character replaced by U+FFFD.
std::string replace_control_characters(std::string_view text);

}  // namespace vemro::base
