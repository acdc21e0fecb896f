#include "gcode/message_box.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace vemro::machine {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kFields = {"seq", "mode", "title", "message"};

bool read_field(std::size_t index, const json& value, MessageBox& box) {
  switch (index) {
    case 0:
      if (!value.is_number_unsigned()) return false;
      box.seq = value.get<std::uint64_t>();
      return true;
    case 1:
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255) return false;
      box.mode = static_cast<std::uint8_t>(value.get<std::uint64_t>());
      return true;
    case 2:
      if (!value.is_string()) return false;
      box.title = value.get<std::string>();
      return true;
    default:
      if (!value.is_string()) return false;
      box.message = value.get<std::string>();
      return true;
  }
}

std::optional<MessageBox> from_object(const json& object) {
  MessageBox box;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const auto it = object.find(kFields[i]);
    if (it == object.end()) {
      if (i < 2) return std::nullopt;  // seq and mode are required
      continue;
    }
    if (!read_field(i, *it, box)) return std::nullopt;
  }
  return box;
}

std::optional<MessageBox> from_array(const json& array) {
  if (array.size() < 2 || array.size() > kFields.size()) return std::nullopt;
  MessageBox box;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (!read_field(i, array[i], box)) return std::nullopt;
  }
  return box;
}

}  // namespace

std::optional<MessageBox> MessageBox::parse(std::string_view text) {
  // A field named twice in the box's own object makes it unreadable; the
  // parser alone would keep the last one.
  int depth = 0;
  std::array<bool, kFields.size()> seen{};
  bool repeated = false;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        ++depth;
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        --depth;
        break;
      case json::parse_event_t::key:
        if (depth == 1 && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (key != kFields[i]) continue;
            if (seen[i]) repeated = true;
            seen[i] = true;
          }
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    const json value = json::parse(text.begin(), text.end(), watch);
    if (repeated) return std::nullopt;
    if (value.is_object()) return from_object(value);
    if (value.is_array()) return from_array(value);
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace vemro::machine
