/*
 * Reads typed values out of a Content tree already held in memory. ContentSource turns its node
 * into a Found, and the detail functions check it and word the refusals; containers go instead to
 * a visitor, through ContentSeq or ContentMap. These readers refer to the tree without copying it,
 * so it must outlive them and stay unchanged; capture is the one that copies a subtree.
 */
#include "json/content.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/budget.hpp"

namespace vemro::json {

namespace detail {

namespace {

constexpr const char* kOutOfRange = "number out of range";

// The index is the position in `names`, so the order of that list is part of its meaning for the
// caller.
std::optional<std::size_t> find_name(Names names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

}  // namespace

Result<bool> bool_from(const Found& found, std::string_view expected) {
  if (found.kind != Found::Kind::Boolean) return std::unexpected(invalid_type(found, expected));
  return found.boolean;
}

// Integers are accepted and converted. Beyond 2^53 a double cannot hold each of them:
// 9007199254740993 becomes 9007199254740992.
Result<double> f64_from(const Found& found, std::string_view expected) {
  switch (found.kind) {
    case Found::Kind::Unsigned: return static_cast<double>(found.unsigned_value);
    case Found::Kind::Signed: return static_cast<double>(found.signed_value);
    case Found::Kind::Float:
      // Text never gives one (its reader refuses such numbers), but a tree
      // built in memory may: no typed value ever holds an infinity.
      if (!std::isfinite(found.float_value)) return std::unexpected(Error{.message = kOutOfRange});
      return found.float_value;
    default: return std::unexpected(invalid_type(found, expected));
  }
}

// A number outside the range is an invalid value, anything but an integer an invalid type. With a
// `max` of 255, 256 is refused as a value and 3.0 as a type, whole though it is.
Result<std::uint64_t> unsigned_from(const Found& found, std::uint64_t max, std::string_view expected) {
  switch (found.kind) {
    case Found::Kind::Unsigned:
      if (found.unsigned_value > max) return std::unexpected(invalid_value(found, expected));
      return found.unsigned_value;
    case Found::Kind::Signed:
      // The sign is tested first: cast to unsigned, -1 would become 18446744073709551615, which a
      // `max` of that size would let through.
      if (found.signed_value < 0 || static_cast<std::uint64_t>(found.signed_value) > max) {
        return std::unexpected(invalid_value(found, expected));
      }
      return static_cast<std::uint64_t>(found.signed_value);
    default: return std::unexpected(invalid_type(found, expected));
  }
}

Result<void> string_from(const Found& found, std::string& out, std::string_view expected) {
  if (found.kind != Found::Kind::String) return std::unexpected(invalid_type(found, expected));
  // Reached only for a string, so `out` keeps its former text when the type is refused.
  out.assign(found.string);
  return {};
}

Result<std::size_t> name_from(const Found& found, Names names, std::string_view expected) {
  if (found.kind != Found::Kind::String) return std::unexpected(invalid_type(found, expected));
  if (auto index = find_name(names, found.string)) return *index;
  return std::unexpected(unknown_variant(found.string, names));
}

// Accepts a variant as a plain name, "a", or as a map with that name as its one key and null as
// its value, {"a": null}. `key` and `value` describe the first entry and are used only for a map.
Result<std::size_t> enum_from(const Found& found, std::size_t entries, std::string_view key, const Found& value,
                              Names names) {
  if (found.kind == Found::Kind::String) return name_from(found, names, "variant identifier");
  if (found.kind != Found::Kind::Map) return std::unexpected(invalid_type(found, "string or map"));
  // The count is checked before the key, which says nothing when the map is empty: {} is refused
  // for its size, not for an unknown name.
  if (entries != 1) return std::unexpected(invalid_value(Found::map(), "map with a single key"));
  auto index = find_name(names, key);
  if (!index) return std::unexpected(unknown_variant(key, names));
  if (value.kind != Found::Kind::Null) return std::unexpected(invalid_type(value, "unit"));
  return *index;
}

}  // namespace detail

Found Content::found() const {
  switch (kind) {
    case Kind::Null: return Found::null();
    case Kind::Boolean: return Found::of(boolean);
    case Kind::Unsigned: return Found::of_unsigned(unsigned_value);
    case Kind::Signed: return Found::of_signed(signed_value);
    case Kind::Float: return Found::of_float(float_value);
    case Kind::String: return Found::of_string(string);
    case Kind::Array: return Found::sequence();
    case Kind::Object: break;
  }
  return Found::map();
}

namespace {

// Gives a ContentSeq's element something to point at before the first next(). It has static
// storage, so it outlasts each sequence.
const Content kNull;

// `read_` counts the elements handed out, whether or not the visitor then reads them;
// read_container compares it with the size.
class ContentSeq final : public SeqAccess {
 public:
  explicit ContentSeq(const std::vector<Content>& items) : items_(items), element_(kNull) {}
  Result<bool> next() override {
    if (read_ == items_.size()) return false;
    element_ = ContentSource(items_[read_++]);
    return true;
  }
  Source& element() override { return element_; }
  std::size_t read() const { return read_; }

 private:
  const std::vector<Content>& items_;
  std::size_t read_ = 0;
  ContentSource element_;
};

// `keys` and `items` run in parallel: entry i is keys[i] with items[i]. `value_` starts on the
// object itself only to have a target, and next_key replaces it before a value is due.
class ContentMap final : public MapAccess {
 public:
  explicit ContentMap(const Content& object) : object_(object), value_(object) {}
  Result<std::optional<std::string_view>> next_key() override {
    if (read_ == object_.items.size()) return std::nullopt;
    value_ = ContentSource(object_.items[read_]);
    // The index moves on here, with the key, after the value has been set from the same index.
    return std::optional<std::string_view>(object_.keys[read_++]);
  }
  Result<Source*> value() override { return &value_; }
  // Nothing to do: the entry was counted with its key, and the next next_key goes on to the
  // following one.
  Result<void> skip_value() override { return {}; }
  std::size_t read() const { return read_; }

 private:
  const Content& object_;
  std::size_t read_ = 0;
  ContentSource value_;
};

}  // namespace

// Only looks at the node, so after a false the same source can still be read as another type.
Result<bool> ContentSource::read_null() { return content_->kind == Content::Kind::Null; }

Result<bool> ContentSource::read_bool(std::string_view expected) {
  return detail::bool_from(content_->found(), expected);
}

Result<double> ContentSource::read_f64(std::string_view expected) {
  return detail::f64_from(content_->found(), expected);
}

Result<std::uint64_t> ContentSource::read_unsigned(std::uint64_t max, std::string_view expected) {
  return detail::unsigned_from(content_->found(), max, expected);
}

Result<void> ContentSource::read_string(std::string& out, std::string_view expected) {
  return detail::string_from(content_->found(), out, expected);
}

Result<std::size_t> ContentSource::read_name(Names names, std::string_view expected) {
  return detail::name_from(content_->found(), names, expected);
}

Result<std::size_t> ContentSource::read_enum(Names names) {
  // Guards keys[0] and items[0], which do not exist in an empty object. With several entries the
  // first is passed all the same, and enum_from refuses the count.
  const bool entry = content_->kind == Content::Kind::Object && !content_->items.empty();
  return detail::enum_from(content_->found(), content_->items.size(),
                           entry ? std::string_view(content_->keys[0]) : std::string_view(),
                           entry ? content_->items[0].found() : Found::null(), names);
}

// Elements or entries that the visitor left unread are refused with the
// count read: "invalid length 5, expected 4 elements in sequence".
Result<void> ContentSource::read_container(Shape shape, std::string_view expected, Visitor& visitor) {
  const std::size_t size = content_->items.size();
  // An array is refused only for the Map shape and an object only for the Seq shape; a mismatch
  // falls through to the type error at the end.
  if (content_->kind == Content::Kind::Array && shape != Shape::Map) {
    ContentSeq elements(content_->items);
    // The visitor's own error goes first; the count is compared only after a visit that succeeded.
    if (auto r = visitor.visit_seq(elements); !r) return r;
    if (elements.read() < size) {
      return std::unexpected(invalid_length(size, elements_in(elements.read(), "sequence")));
    }
    return {};
  }
  if (content_->kind == Content::Kind::Object && shape != Shape::Seq) {
    ContentMap entries(*content_);
    if (auto r = visitor.visit_map(entries); !r) return r;
    if (entries.read() < size) {
      return std::unexpected(invalid_length(size, elements_in(entries.read(), "map")));
    }
    return {};
  }
  return std::unexpected(invalid_type(content_->found(), expected));
}

// A copy takes no more than what it copies holds.
Result<void> ContentSource::capture(Content& out) {
  // Charged before the copy, so a refusal costs no memory and leaves `out` as it was.
  if (auto r = charge(held_cost(*content_)); !r) return r;
  out = *content_;
  return {};
}

// Counts what the node holds on the heap, not the node itself: a child's own size is already in
// its parent's `items` block, and the recursion adds only what hangs from it.
std::size_t held_cost(const Content& content) {
  std::size_t cost = text_cost(content.string);
  const auto block = [](const auto& items) {
    // Measured by capacity, the room really taken. With 8-byte words, a block of 32 bytes costs
    // 48: 32 and 8 make 40, rounded up to a multiple of 16. An empty vector without room has no
    // block and costs nothing.
    return items.capacity() == 0 ? 0 : heap_cost(items.capacity() * sizeof(items[0]));
  };
  cost += block(content.keys) + block(content.items);
  for (const std::string& key : content.keys) cost += text_cost(key);
  for (const Content& item : content.items) cost += held_cost(item);
  return cost;
}

}  // namespace vemro::json
