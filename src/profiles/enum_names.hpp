#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Every enumeration of a profile travels in JSON as one of a fixed list of
// names, in declaration order; an enumeration is held as the index of its
// name. Each enumeration specialises EnumNames with its list, so that one
// reader and one writer serve them all.
namespace vemro::profiles {

template <class E>
struct EnumNames;  // static constexpr std::array<std::string_view, N> names;

template <class E>
constexpr std::span<const std::string_view> enum_names() {
  return EnumNames<E>::names;
}

template <class E>
constexpr std::string_view json_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

}  // namespace vemro::profiles
