#include "gcode/read_number.hpp"

#include <charconv>

#include "gcode/blank.hpp"

namespace vemro::machine {
namespace {

template <class T>
std::optional<T> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

template <class T, class Read>
NumberList<T> read_list(std::string_view text, Read read) {
  NumberList<T> list;
  while (true) {
    const size_t comma = text.find(',');
    if (const std::optional<T> value = read(gcode::trim_blanks(text.substr(0, comma)))) {
      if (list.count < list.first.size()) list.first[list.count] = *value;
      list.last = *value;
      ++list.count;
    }
    if (comma == std::string_view::npos) return list;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<double> read_float(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<uint8_t> read_u8(std::string_view text) { return read_unsigned<uint8_t>(text); }
std::optional<uint32_t> read_u32(std::string_view text) { return read_unsigned<uint32_t>(text); }
std::optional<uint64_t> read_u64(std::string_view text) { return read_unsigned<uint64_t>(text); }

FloatList read_float_list(std::string_view text) { return read_list<double>(text, read_float); }

U32List read_u32_list(std::string_view text) { return read_list<uint32_t>(text, read_u32); }

std::optional<Axes> read_axes(std::string_view text, double factor) {
  const FloatList list = read_float_list(text);
  if (list.count < 3) return std::nullopt;
  return Axes{list.first[0] * factor, list.first[1] * factor, list.first[2] * factor};
}

}  // namespace vemro::machine
