/*
 * Moves JSON between text, the nlohmann tree, held content and typed readers. Parsing drives a
 * scanner that fills the tree through static builder functions, with heap use charged to a budget
 * as the tree grows. Typed reading goes the other way: a source points at one tree node, turns it
 * into a short description of what was found, and lets shared conversion functions accept or
 * refuse it. Arrays and objects are walked by small cursors that count what they hand out, so
 * leftovers can be refused. Sources and cursors refer to the tree without owning it, so it must
 * outlive them unchanged.
 */
#include "json/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "json/budget.hpp"
#include "json/scanner.hpp"

namespace vemro::json {

namespace {

using detail::Number;

// Builds a value tree from text (see detail::parse_any). An object keeps
// each key once: a repeated key's value replaces the earlier one.
struct ValueBuilder {
  using Node = Value;
  static void set_null(Value& v) { v = nullptr; }
  static void set_bool(Value& v, bool value) { v = value; }
  // The C++ type assigned picks the node's kind: std::uint64_t makes number_unsigned, std::int64_t
  // number_integer and double number_float. A cast here would change what found_of and write_value
  // later see.
  static void set_number(Value& v, const Number& n) {
    switch (n.kind) {
      case Number::Kind::Unsigned: v = n.unsigned_value; break;
      case Number::Kind::Signed: v = n.signed_value; break;
      case Number::Kind::Float: v = n.float_value; break;
    }
  }
  static std::string& set_string(Value& v) {
    // The node must become a string before get_ptr is asked, which gives null for a node of
    // another type.
    v = Value::string_t();
    return *v.get_ptr<Value::string_t*>();
  }
  static void make_array(Value& v) { v = Value::array(); }
  static Value& push(Value& v) { return v.get_ptr<Value::array_t*>()->emplace_back(); }
  static void make_object(Value& v) { v = Value::object(); }
  // For a repeated key this is the same node as before, with its earlier value still inside; the
  // setter that runs next overwrites it.
  static Value& member(Value& v, std::string_view key) { return (*v.get_ptr<Value::object_t*>())[std::string(key)]; }

  // What the tree takes from the heap: a string, an array or an object is
  // a block of its own besides its node; an array's elements sit in one
  // growing block, an object's members each in a block of the map with
  // their key. A repeated key is counted again.
  static std::size_t string_cost(const Value& v) {
    return heap_cost(sizeof(Value::string_t)) + text_cost(*v.get_ptr<const Value::string_t*>());
  }
  static std::size_t array_cost() { return heap_cost(sizeof(Value::array_t)); }
  static std::size_t push_cost(const Value& v) { return growth_cost(*v.get_ptr<const Value::array_t*>()); }
  static std::size_t object_cost() { return heap_cost(sizeof(Value::object_t)); }
  // The object itself is not needed: a map node costs the same however many members there are,
  // unlike the growing block of an array.
  static std::size_t member_cost(const Value&, std::string_view key) {
    return map_node_cost(sizeof(Value::object_t::value_type)) + text_cost(key.size());
  }
};

// Walks an array of the tree. One ValueSource serves for all elements and is pointed anew by
// next(), so the reference from element() speaks of the latest element, not of the one it was
// fetched for.
class ValueSeq final : public SeqAccess {
 public:
  explicit ValueSeq(const Value::array_t& items) : items_(items), element_(items_null()) {}
  Result<bool> next() override {
    if (read_ == items_.size()) return false;
    element_ = ValueSource(items_[read_++]);
    return true;
  }
  Source& element() override { return element_; }
  std::size_t read() const { return read_; }

 private:
  // ValueSource has no empty state, so before the first next() it points at this null, which lives
  // as long as the program.
  static const Value& items_null() {
    static const Value null;
    return null;
  }
  const Value::array_t& items_;
  std::size_t read_ = 0;
  ValueSource element_;
};

// Walks an object in the order of its keys. next_key() already moves past the entry and points the
// source at its value, so value() can be called or left out freely, and skipping has nothing to
// do.
class ValueMap final : public MapAccess {
 public:
  explicit ValueMap(const Value::object_t& entries)
      : entries_(entries), next_(entries.begin()), value_(entries_null()) {}
  Result<std::optional<std::string_view>> next_key() override {
    if (next_ == entries_.end()) return std::nullopt;
    value_ = ValueSource(next_->second);
    ++read_;
    // The view is into the key held by the map and stays good while that entry lives; advancing
    // the iterator does not disturb it.
    return std::optional<std::string_view>((next_++)->first);
  }
  Result<Source*> value() override { return &value_; }
  Result<void> skip_value() override { return {}; }
  std::size_t read() const { return read_; }

 private:
  static const Value& entries_null() {
    static const Value null;
    return null;
  }
  const Value::object_t& entries_;
  Value::object_t::const_iterator next_;
  std::size_t read_ = 0;
  ValueSource value_;
};

// Counts each block before it is taken, as a reading from text does: the
// lists of items and keys are made to their size at once.
Result<void> to_content(const Value& value, Content& out) {
  // Clears what an earlier value left, and is also the answer for null: the kinds without a case
  // below end as this default content.
  out = Content{};
  switch (value.type()) {
    case Value::value_t::boolean:
      out.kind = Content::Kind::Boolean;
      out.boolean = value.get<bool>();
      break;
    case Value::value_t::number_unsigned:
      out.kind = Content::Kind::Unsigned;
      out.unsigned_value = value.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer:
      out.kind = Content::Kind::Signed;
      out.signed_value = value.get<std::int64_t>();
      break;
    case Value::value_t::number_float:
      out.kind = Content::Kind::Float;
      out.float_value = value.get<double>();
      break;
    case Value::value_t::string: {
      const auto& text = *value.get_ptr<const Value::string_t*>();
      if (auto r = charge(text_cost(text.size())); !r) return r;
      out.kind = Content::Kind::String;
      out.string = text;
      break;
    }
    case Value::value_t::array: {
      const auto& items = *value.get_ptr<const Value::array_t*>();
      out.kind = Content::Kind::Array;
      // An empty array takes no block, so nothing is charged for it.
      if (items.empty()) break;
      // One block for the whole list: 3 items are charged as a single block of 3 *
      // sizeof(Content), and reserve then takes it in one step. What the items hold themselves is
      // charged in the calls below.
      if (auto r = charge(heap_cost(items.size() * sizeof(Content))); !r) return r;
      out.items.reserve(items.size());
      for (const Value& item : items) {
        if (auto r = to_content(item, out.items.emplace_back()); !r) return r;
      }
      break;
    }
    case Value::value_t::object: {
      const auto& entries = *value.get_ptr<const Value::object_t*>();
      out.kind = Content::Kind::Object;
      if (entries.empty()) break;
      // Two blocks, since keys and items are separate lists. The bytes of the key texts are not in
      // them and are charged one key at a time below.
      const std::size_t blocks =
          heap_cost(entries.size() * sizeof(Content)) + heap_cost(entries.size() * sizeof(std::string));
      if (auto r = charge(blocks); !r) return r;
      out.keys.reserve(entries.size());
      out.items.reserve(entries.size());
      for (const auto& [key, item] : entries) {
        if (auto r = charge(text_cost(key.size())); !r) return r;
        out.keys.push_back(key);
        if (auto r = to_content(item, out.items.emplace_back()); !r) return r;
      }
      break;
    }
    default: break;
  }
  return {};
}

}  // namespace

// Nesting, syntax and budget errors all come back through parse_any. The tree is returned only
// after finish() has seen the end, so a good value with more text behind it, such as "1 2", is
// refused.
Result<Value> parse_value(std::string_view text) {
  detail::Scanner scanner(text);
  Value value;
  if (auto r = detail::parse_any<ValueBuilder>(scanner, value); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = scanner.finish(); !r) return std::unexpected(std::move(r.error()));
  return value;
}

// Runs the top-level object's loop itself, so that it can decide by key whether to build, skip or
// take a member; deeper values go to parse_any as usual. The scanner reads from `text` to the end,
// so the taken string is just noted in the loop and moved into the tree when the scanning is done.
Result<Value> parse_members(std::string& text, Members members) {
  detail::Scanner scanner(text);
  Value value;
  if (scanner.peek_ws() != '{') {
    if (auto r = detail::parse_any<ValueBuilder>(scanner, value); !r) return std::unexpected(std::move(r.error()));
    if (auto r = scanner.finish(); !r) return std::unexpected(std::move(r.error()));
    return value;
  }
  // The object's loop of detail::parse_any, with members skipped or taken.
  if (auto r = scanner.enter(); !r) return std::unexpected(std::move(r.error()));
  scanner.eat();
  // Charged before the object is made, so that a spent budget stops the reading before the memory
  // is taken.
  if (auto r = detail::charge_here(scanner, ValueBuilder::object_cost()); !r) return std::unexpected(r.error());
  ValueBuilder::make_object(value);
  std::optional<std::pair<std::size_t, std::size_t>> taken;  // where the member's decoded bytes stand
  bool first = true;
  for (;;) {
    auto name = scanner.next_key(first);
    if (!name) return std::unexpected(name.error());
    if (!*name) break;
    // An empty `taken` means none, so a member whose key is the empty string is not mistaken for
    // it.
    const bool wanted = !members.taken.empty() && **name == members.taken;
    // The taken key need not be among the kept ones. With kept {"a"} and taken "b", the text
    // {"a":1,"b":"x","c":[2]} builds a and b and skips c. With kept empty nothing is skipped.
    if (!wanted && !members.kept.empty() && std::ranges::find(members.kept, **name) == members.kept.end()) {
      if (auto r = scanner.colon(); !r) return std::unexpected(std::move(r.error()));
      if (auto r = scanner.skip_value(); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    if (auto r = detail::charge_here(scanner, ValueBuilder::member_cost(value, **name)); !r) {
      return std::unexpected(r.error());
    }
    Value& member = ValueBuilder::member(value, **name);
    if (auto r = scanner.colon(); !r) return std::unexpected(std::move(r.error()));
    // A repeated key keeps its last value, whichever kind it is.
    if (wanted) taken.reset();
    // Only a string can take over the text's memory. For {"b":"x","b":5} the first value is noted,
    // then dropped by the reset above, and 5 is built in the usual way.
    if (wanted && scanner.peek_ws() == '"') {
      scanner.eat();
      std::size_t length = 0;
      const auto start = scanner.string_in_place(text.data(), length);
      if (!start) return std::unexpected(std::move(start.error()));
      taken.emplace(*start, length);
      // A null holds the member's place until the loop is over; it also frees a value that an
      // earlier member of the same key had built.
      member = nullptr;
      continue;
    }
    if (auto r = detail::parse_any<ValueBuilder>(scanner, member); !r) return std::unexpected(std::move(r.error()));
  }
  scanner.leave();
  if (auto r = scanner.end_map(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = scanner.finish(); !r) return std::unexpected(std::move(r.error()));
  if (taken) {
    // The decoded bytes are moved to the front and the rest cut off. In {"b":"xy"} they start at 6
    // with length 2, so bytes 6 and 7 go to 0 and 1 and the text becomes "xy". The two ranges may
    // overlap when the string is longer than its offset, hence memmove and not memcpy.
    std::memmove(text.data(), text.data() + taken->first, taken->second);
    text.resize(taken->second);
    // Fills the null left in the loop. Moving hands over the string's buffer, so a long member is
    // not copied; the scanner must not be used from here on.
    value[std::string(members.taken)] = std::move(text);
  }
  return value;
}

Result<Value> parse_value_taking(std::string& text, std::string_view key) {
  return parse_members(text, {.taken = key});
}

// Describes a node for the conversion functions and for error messages. Arrays and objects are
// named by their shape alone, without their contents.
Found found_of(const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean: return Found::of(value.get<bool>());
    case Value::value_t::number_unsigned: return Found::of_unsigned(value.get<std::uint64_t>());
    case Value::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      // A tree built in code can hold a non-negative number as a signed integer: an int 5 is
      // stored as number_integer. It is described as unsigned, so that it reads like a 5 parsed
      // from text.
      return n < 0 ? Found::of_signed(n) : Found::of_unsigned(static_cast<std::uint64_t>(n));
    }
    case Value::value_t::number_float: return Found::of_float(value.get<double>());
    case Value::value_t::string: return Found::of_string(*value.get_ptr<const Value::string_t*>());
    case Value::value_t::array: return Found::sequence();
    case Value::value_t::object: return Found::map();
    default: return Found::null();
  }
}

// Calls itself for nested values, so the depth of the tree is the depth of the stack. In an object
// the key must reach the sink just before its value.
void write_value(Sink& writer, const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean: writer.boolean(value.get<bool>()); break;
    case Value::value_t::number_unsigned: writer.integer(value.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: writer.integer(value.get<std::int64_t>()); break;
    case Value::value_t::number_float: writer.number(value.get<double>()); break;
    case Value::value_t::string: writer.string(*value.get_ptr<const Value::string_t*>()); break;
    case Value::value_t::array:
      writer.begin_array();
      for (const Value& item : *value.get_ptr<const Value::array_t*>()) write_value(writer, item);
      writer.end_array();
      break;
    case Value::value_t::object:
      writer.begin_object();
      for (const auto& [key, item] : *value.get_ptr<const Value::object_t*>()) {
        writer.key(key);
        write_value(writer, item);
      }
      writer.end_object();
      break;
    // Null comes here, and so would the library's binary and discarded kinds, which have no JSON
    // form.
    default: writer.null(); break;
  }
}

void write_compact(std::string& out, const Value& value) {
  Writer writer = Writer::compact(out);
  write_value(writer, value);
}

std::string to_compact(const Value& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

void write_pretty(std::string& out, const Value& value, std::string_view indent) {
  Writer writer = Writer::pretty(out, indent);
  write_value(writer, value);
}

void TreeWriter::number(double value) {
  // JSON has no way to write NaN or an infinity, so they become null.
  if (std::isfinite(value)) {
    place(value);
  } else {
    place(nullptr);
  }
}

// Members go into the innermost open container. Only the open containers
// are pointed at, and nothing is added to them but at their end, so a
// container that grows never moves one of them.
Value& TreeWriter::place(Value value) {
  // With no container open the value is the root, and a second top-level value would replace the
  // first. For {"a":[1]}, the object becomes the root and is opened, the array goes in under "a"
  // and is opened, and 1 then lands in the array.
  if (open_.empty()) {
    root_ = std::move(value);
    return root_;
  }
  Value& container = *open_.back();
  if (container.is_array()) {
    return container.get_ptr<Value::array_t*>()->emplace_back(std::move(value));
  }
  // The key stays set after use, so key() must come before each member. Writing the same key twice
  // keeps the later value.
  Value& member = (*container.get_ptr<Value::object_t*>())[key_];
  member = std::move(value);
  return member;
}

Result<bool> ValueSource::read_null() { return value_->is_null(); }

// Like the reads below, goes through found_of and a function of detail. TextReader uses some of
// the same functions, which keeps the rules and messages of the two alike.
Result<bool> ValueSource::read_bool(std::string_view expected) {
  return detail::bool_from(found_of(*value_), expected);
}

Result<double> ValueSource::read_f64(std::string_view expected) {
  return detail::f64_from(found_of(*value_), expected);
}

Result<std::uint64_t> ValueSource::read_unsigned(std::uint64_t max, std::string_view expected) {
  return detail::unsigned_from(found_of(*value_), max, expected);
}

Result<void> ValueSource::read_string(std::string& out, std::string_view expected) {
  return detail::string_from(found_of(*value_), out, expected);
}

Result<std::size_t> ValueSource::read_name(Names names, std::string_view expected) {
  return detail::name_from(found_of(*value_), names, expected);
}

Result<std::size_t> ValueSource::read_enum(Names names) {
  const auto* object = value_->get_ptr<const Value::object_t*>();
  const bool entry = object != nullptr && !object->empty();
  // The size, the first key and the kind of its value are enough to judge an enumeration given as
  // an object. {"a":null,"b":null} passes size 2, "a" and null; an empty object or another kind
  // passes size 0, no name and null, so begin() is never followed when there is no entry.
  return detail::enum_from(found_of(*value_), object != nullptr ? object->size() : 0,
                           entry ? std::string_view(object->begin()->first) : std::string_view(),
                           entry ? found_of(object->begin()->second) : Found::null(), names);
}

// An array with elements left unread is refused with its whole length:
// "invalid length 4, expected fewer elements in array".
Result<void> ValueSource::read_container(Shape shape, std::string_view expected, Visitor& visitor) {
  if (const auto* items = value_->get_ptr<const Value::array_t*>(); items && shape != Shape::Map) {
    ValueSeq elements(*items);
    if (auto r = visitor.visit_seq(elements); !r) return r;
    // The visitor's own error has gone first; this catches a visitor that succeeded but stopped
    // asking early.
    if (elements.read() < items->size()) {
      return std::unexpected(invalid_length(items->size(), "fewer elements in array"));
    }
    return {};
  }
  if (const auto* entries = value_->get_ptr<const Value::object_t*>(); entries && shape != Shape::Seq) {
    ValueMap map(*entries);
    if (auto r = visitor.visit_map(map); !r) return r;
    // Keys count once handed out, so a member passed over with skip_value() is not left over; the
    // count falls short when the visitor stops before the last key.
    if (map.read() < entries->size()) {
      return std::unexpected(invalid_length(entries->size(), "fewer elements in map"));
    }
    return {};
  }
  // Reached by a scalar, and by an array or object that the wanted shape rules out.
  return std::unexpected(invalid_type(found_of(*value_), expected));
}

Result<void> ValueSource::capture(Content& out) { return to_content(*value_, out); }

}  // namespace vemro::json
