#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace vemro::net {

// A number made of digits only (no sign, no blank, no prefix) that fits in
// T; anything else is absent.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, int base = 10) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The same with an optional leading '+', as HTTP fields and the hub's
// command line allow.
template <class T>
std::optional<T> parse_plus_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_unsigned<T>(text);
}

}  // namespace vemro::net
