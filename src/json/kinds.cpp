/*
 * Reads strings, booleans, numbers, characters and string maps from a Source, and runs the element
 * loops that the array and list templates share. The first failure is returned at once. Whatever
 * reads text also charges its cost to the budget, so a reading can still fail after the source has
 * accepted the value. The visitors hand each element to read_element, which the templates supply.
 */
#include "json/kinds.hpp"

#include <fmt/format.h>

#include <limits>

#include "json/budget.hpp"

namespace vemro::json {

Result<void> Text::read(Source& source, std::string& out) const {
  if (auto r = source.read_string(out, "a string"); !r) return r;
  return charge(text_cost(out));
}

Result<void> Flag::read(Source& source, bool& out) const {
  auto value = source.read_bool("a boolean");
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

Result<void> Number::read(Source& source, double& out) const {
  auto value = source.read_f64("f64");
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

Result<void> Character::read(Source& source, char32_t& out) const {
  constexpr std::string_view kExpected = "a character";
  std::string text;
  if (auto r = source.read_string(text, kExpected); !r) return r;
  if (auto r = charge(text_cost(text)); !r) return r;
  // One scalar value: a lead byte and only continuation bytes after it.
  std::size_t leads = 0;
  // Counts the bytes not of the form 10xxxxxx. An empty text counts 0 and is refused before
  // text[0] is looked at; the test of text[0] refuses a continuation byte ahead of the one lead.
  for (char c : text) leads += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
  if (leads != 1 || (static_cast<unsigned char>(text[0]) & 0xc0) == 0x80) {
    return std::unexpected(source.place(invalid_value(Found::of_string(text), kExpected)));
  }
  const auto lead = static_cast<unsigned char>(text[0]);
  // The length picks how many low bits of the lead byte count, which presumes well-formed UTF-8.
  // For e2 82 ac the start is 2, and the loop makes it 0x82, then 0x20ac.
  char32_t value = text.size() == 1   ? lead
                   : text.size() == 2 ? lead & 0x1f
                   : text.size() == 3 ? lead & 0x0f
                                      : lead & 0x07;
  for (std::size_t i = 1; i < text.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  }
  out = value;
  return {};
}

void Character::write(Sink& sink, char32_t value) const {
  char bytes[4];
  std::size_t n;
  if (value < 0x80) {
    bytes[0] = static_cast<char>(value);
    n = 1;
  } else if (value < 0x800) {
    bytes[0] = static_cast<char>(0xc0 | (value >> 6));
    n = 2;
  } else if (value < 0x10000) {
    bytes[0] = static_cast<char>(0xe0 | (value >> 12));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xf0 | (value >> 18));
    n = 4;
  }
  // Each later byte takes six bits, highest first: 0x20ac with n = 3 shifts by 6, then 0, giving
  // 82 and ac after the lead e2.
  for (std::size_t i = 1; i < n; ++i) {
    bytes[i] = static_cast<char>(0x80 | ((value >> (6 * (n - 1 - i))) & 0x3f));
  }
  sink.string(std::string_view(bytes, n));
}

Result<void> StringMap::read(Source& source, value_type& out) const {
  static constexpr std::size_t kNodeCost = map_node_cost(sizeof(value_type::value_type));
  struct Entries final : Visitor {
    value_type& map;
    explicit Entries(value_type& m) : map(m) {}
    Result<void> visit_map(MapAccess& entries) override {
      for (;;) {
        auto key = entries.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        std::string name(**key);
        auto value = entries.value();
        if (!value) return std::unexpected(std::move(value.error()));
        std::string text;
        if (auto r = (*value)->read_string(text, "a string"); !r) return r;
        // Charged before the insertion, so a refused entry never enters the map; a repeated key is
        // charged each time.
        if (auto r = charge(kNodeCost + text_cost(name) + text_cost(text)); !r) return r;
        map.insert_or_assign(std::move(name), std::move(text));
      }
    }
  };
  // Filled aside, so out keeps its old contents when an entry fails.
  value_type map;
  Entries entries(map);
  if (auto r = source.read_container(Source::Shape::Map, "a map", entries); !r) return r;
  out = std::move(map);
  return {};
}

namespace detail {

ArrayVisitor::ArrayVisitor(std::size_t count) : count_(count), expected_(fmt::format("an array of length {}", count)) {}

// Elements after the last are left unread: the source refuses them.
Result<void> ArrayVisitor::visit_seq(SeqAccess& seq) {
  for (std::size_t i = 0; i < count_; ++i) {
    auto more = seq.next();
    if (!more) return std::unexpected(std::move(more.error()));
    // By now i elements have been read: [1, 2] for a count of 3 gives "invalid length 2, expected
    // an array of length 3".
    if (!*more) return std::unexpected(invalid_length(i, expected_));
    if (auto r = read_element(i, seq.element()); !r) return r;
  }
  return {};
}

// An empty array succeeds without a call to read_element. When a later element fails, List's
// reader has already put the earlier ones in the caller's vector.
Result<void> ListVisitor::visit_seq(SeqAccess& seq) {
  for (;;) {
    auto more = seq.next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto r = read_element(seq.element()); !r) return r;
  }
}

}  // namespace detail

}  // namespace vemro::json
