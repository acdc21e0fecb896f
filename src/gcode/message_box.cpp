#include "gcode/message_box.hpp"

#include "json/record.hpp"

namespace vemro::machine {

namespace {

// The box as an object or as an array of its fields in this order; the
// JSON reader keeps its nesting limit, refuses a field given twice and
// skips unknown keys.
const json::Record<MessageBox>& box_record() {
  static const json::Record<MessageBox> record(
      "MessageBox", json::required("seq", &MessageBox::seq), json::required("mode", &MessageBox::mode),
      json::field("title", &MessageBox::title), json::field("message", &MessageBox::message));
  return record;
}

}  // namespace

std::optional<MessageBox> MessageBox::parse(std::string_view text) {
  auto box = json::read_text(text, box_record());
  if (!box) return std::nullopt;
  return std::move(*box);
}

}  // namespace vemro::machine
