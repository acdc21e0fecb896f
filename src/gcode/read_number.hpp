#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "gcode/axes.hpp"

// Strict readers of the numbers in controller lines. A text is read whole:
// no blanks (trim first), nothing after the number.
namespace vemro::machine {

// A decimal float with an optional sign ('+' or '-'), also "1.", ".5",
// exponents and "inf"/"nan"; none for anything else.
std::optional<double> read_float(std::string_view text);

// Decimal digits with an optional leading '+', within the type's range.
std::optional<uint8_t> read_u8(std::string_view text);
std::optional<uint32_t> read_u32(std::string_view text);
std::optional<uint64_t> read_u64(std::string_view text);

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
