/*
 * Splits a tagged part, in one pass over its source, into the index of the variant its tag names
 * and the content left for that variant to read. read_tagged hands a visitor to the source, which
 * calls back with either an object or an array. The visitor writes through references to the
 * caller's index and held content, so both mean something only when the call succeeds; after an
 * error, held may be partly filled.
 */
#include "json/tagged.hpp"

#include <fmt/format.h>

#include "json/budget.hpp"

namespace vemro::json::detail {

namespace {

constexpr std::string_view kIdentifier = "variant identifier";

// The tag's value: a variant's name or, where accepted, its index.
Result<std::size_t> read_tag(Source& source, Names names, bool accept_index) {
  // Without index support the source matches the name itself, and nothing needs to be captured.
  if (!accept_index) return source.read_name(names, kIdentifier);
  Content value;
  if (auto r = source.capture(value); !r) return std::unexpected(std::move(r.error()));
  if (value.kind == Content::Kind::Unsigned) {
    // With three names, 2 is accepted as it stands, while 3 is refused with "variant index 0 <= i
    // < 3".
    if (value.unsigned_value < names.size()) return value.unsigned_value;
    return std::unexpected(
        source.place(invalid_value(value.found(), fmt::format("variant index 0 <= i < {}", names.size()))));
  }
  auto index = name_from(value.found(), names, kIdentifier);
  if (!index) return std::unexpected(source.place(std::move(index.error())));
  return index;
}

class TagFinder final : public Visitor {
 public:
  TagFinder(std::string_view tag_key, Names names, bool accept_index, std::size_t& index, Content& held)
      : tag_key_(tag_key), names_(names), accept_index_(accept_index), index_(index), held_(held) {}

  // The tag anywhere among the keys, once; every other entry held.
  Result<void> visit_map(MapAccess& entries) override {
    held_.kind = Content::Kind::Object;
    bool tagged = false;
    for (;;) {
      auto key = entries.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key != tag_key_) {
        // One charge covers the key's slot, its text and the item's slot, and comes before any of
        // them grows, so a refusal leaves both lists as they were.
        const std::size_t cost = growth_cost(held_.keys) + text_cost((*key)->size()) + growth_cost(held_.items);
        if (auto r = charge(cost); !r) return r;
        // The key is copied before value() is called, as its view lasts only until the next call
        // on the source. Keys and items grow together, so keys[i] belongs to items[i].
        held_.keys.emplace_back(**key);
        auto value = entries.value();
        if (!value) return std::unexpected(std::move(value.error()));
        if (auto r = (*value)->capture(held_.items.emplace_back()); !r) return r;
        continue;
      }
      // A repeated tag is refused before its value is read, even when it would name the same
      // variant.
      if (tagged) return std::unexpected(duplicate_field(tag_key_));
      tagged = true;
      auto value = entries.value();
      if (!value) return std::unexpected(std::move(value.error()));
      auto index = read_tag(**value, names_, accept_index_);
      if (!index) return std::unexpected(std::move(index.error()));
      index_ = *index;
    }
    // An empty object ends here too.
    if (!tagged) return std::unexpected(missing_field(tag_key_));
    return {};
  }

  // The tag first, the other elements held.
  Result<void> visit_seq(SeqAccess& elements) override {
    held_.kind = Content::Kind::Array;
    auto more = elements.next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(missing_field(tag_key_));
    auto index = read_tag(elements.element(), names_, accept_index_);
    if (!index) return std::unexpected(std::move(index.error()));
    index_ = *index;
    // The tag itself is not held: ["tcp", 1, 2] leaves the items 1 and 2.
    for (;;) {
      more = elements.next();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto r = charge(growth_cost(held_.items)); !r) return r;
      if (auto r = elements.element().capture(held_.items.emplace_back()); !r) return r;
    }
  }

 private:
  std::string_view tag_key_;
  Names names_;
  bool accept_index_;
  std::size_t& index_;
  Content& held_;
};

}  // namespace

Result<void> read_tagged(Source& source, std::string_view expecting, std::string_view tag_key, Names names,
                         bool accept_index, std::size_t& index, Content& held) {
  TagFinder finder(tag_key, names, accept_index, index, held);
  return source.read_container(Source::Shape::Any, expecting, finder);
}

}  // namespace vemro::json::detail
