#pragma once

#include <string>
#include <string_view>

namespace vemro::net {

// The bytes as UTF-8 text, each invalid sequence (the longest start of a
// valid sequence, or else one byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8 (no overlong form, surrogate or value
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace vemro::net
