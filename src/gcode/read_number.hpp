#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "gcode/axes.hpp"

// Readers of the number lists in controller lines ("MPos:1,2,3"); each
// number is read by the strict readers of base/read_number.hpp.
namespace vemro::machine {

// A list separated by ','; every piece is trimmed and read, pieces that do
// not read are skipped. Keeps the first three numbers, the last one and the
// count, so that reading never allocates.
template <class T>
struct NumberList {
  std::array<T, 3> first{};
  T last{};
  size_t count = 0;
};
using FloatList = NumberList<double>;
using U32List = NumberList<uint32_t>;

FloatList read_float_list(std::string_view text);
U32List read_u32_list(std::string_view text);

// The first three numbers of a float list, each times `factor` (positions
// and offsets: "x,y,z" and any further axes); none with fewer than three.
std::optional<Axes> read_axes(std::string_view text, double factor);

}  // namespace vemro::machine
