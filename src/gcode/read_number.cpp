/*
 * Splits comma-separated text into numbers for the line readers; one template does the walk and
 * the reader passed in sets the number type.
 */
#include "gcode/read_number.hpp"

#include "base/read_number.hpp"
#include "gcode/blank.hpp"

namespace vemro::machine {
namespace {

template <class T, class Read>
NumberList<T> read_list(std::string_view text, Read read) {
  NumberList<T> list;
  while (true) {
    const size_t comma = text.find(',');
    if (const std::optional<T> value = read(gcode::trim_blanks(text.substr(0, comma)))) {
      // The count goes on past the three slots: "1,2,3,4" gives first {1,2,3}, last 4 and count 4.
      if (list.count < list.first.size()) list.first[list.count] = *value;
      list.last = *value;
      ++list.count;
    }
    if (comma == std::string_view::npos) return list;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

FloatList read_float_list(std::string_view text) { return read_list<double>(text, base::read_float); }

U32List read_u32_list(std::string_view text) { return read_list<uint32_t>(text, base::read_unsigned<uint32_t>); }

std::optional<Axes> read_axes(std::string_view text, double factor) {
  const FloatList list = read_float_list(text);
  // The test is on numbers read, so "1,x,3" has two and gives none.
  if (list.count < 3) return std::nullopt;
  return Axes{list.first[0] * factor, list.first[1] * factor, list.first[2] * factor};
}

}  // namespace vemro::machine
