#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/content.hpp"
#include "json/error.hpp"
#include "json/kinds.hpp"
#include "json/source.hpp"
#include "json/writer.hpp"

// The generic value tree: nlohmann::json, whose objects keep each key once
// in byte order. Numbers keep their kind: unsigned (a non-negative integer
// that fits 64 bits), integer (a negative one that fits) or float.
namespace vemro::json {

using Value = nlohmann::json;

// Parses a whole JSON text, with the text reader's syntax messages,
// positions and nesting limit (at most 127 open arrays and objects); only
// white space may follow the value. A repeated key keeps its last value.
// The tree is counted, as it is built, against the budget in force
// (json/budget.hpp): past it, reading stops with ErrorKind::too_large.
Result<Value> parse_value(std::string_view text);

// Which members of a top-level object a reader uses (parse_members).
struct Members {
  // The keys whose values are built; empty: every key.
  std::span<const std::string_view> kept = {};
  // A key whose string value takes the text's memory; empty: none.
  std::string_view taken = {};
};

// The same value, for a text that can be given up, of which a top-level
// object keeps only the members a reader uses: those named in
// `members.kept` (any other is checked and skipped without being built, so
// that an unused array of megabytes costs no memory), and `members.taken`:
// when that member is a string, it is decoded where it stands in `text`
// (resolving escapes only shortens it), and `text` itself, cut to it,
// becomes the member's value. A large member (a job's G-code in a request
// body) then costs no memory beside the text it came in. Whatever the
// outcome, `text` may be left changed. Any other value is built whole.
Result<Value> parse_members(std::string& text, Members members);
// Every member kept, `key` taken.
Result<Value> parse_value_taking(std::string& text, std::string_view key);

// Compact text: no white space, keys in the tree's (byte) order.
void write_compact(std::string& out, const Value& value);
std::string to_compact(const Value& value);
// Pretty text (see json::Writer).
void write_pretty(std::string& out, const Value& value, std::string_view indent = "  ");
// A tree written through a sink, as one value.
void write_value(Sink& sink, const Value& value);

// Builds a value tree from what is written to it; objects sort their keys,
// so the order in which members are written does not show.
class TreeWriter final : public Sink {
 public:
  void begin_object() override { open(Value::object()); }
  void end_object() override { open_.pop_back(); }
  void begin_array() override { open(Value::array()); }
  void end_array() override { open_.pop_back(); }
  void key(std::string_view key) override { key_.assign(key); }

  void null() override { place(nullptr); }
  void boolean(bool value) override { place(value); }
  void number(double value) override;
  void signed_integer(std::int64_t value) override { place(value); }
  void unsigned_integer(std::uint64_t value) override { place(value); }
  void string(std::string_view value) override { place(Value(std::string(value))); }

  // The value written, taken out of the writer.
  Value take() { return std::move(root_); }

 private:
  Value& place(Value value);
  void open(Value container) { open_.push_back(&place(std::move(container))); }

  Value root_;
  std::vector<Value*> open_;  // the open containers, innermost last
  std::string key_;           // the key of the next member
};

// A value of a writable kind as a tree, or as compact text.
template <Writable K>
Value to_value(const K& kind, const typename K::value_type& value, Secrets secrets = Secrets::masked) {
  TreeWriter tree;
  tree.set_secrets(secrets);
  kind.write(tree, value);
  return tree.take();
}

Found found_of(const Value& value);

// The value road: typed values read from a tree. Errors carry no position;
// an array longer than a record or a fixed array reads "invalid length {n},
// expected fewer elements in array"; an enumeration given as an object of
// several keys "invalid value: map, expected map with a single key", as
// another kind "invalid type: ..., expected string or map".
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& value) : value_(&value) {}

  Result<bool> read_null() override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<double> read_f64(std::string_view expected) override;
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) override;
  Result<void> read_string(std::string& out, std::string_view expected) override;
  Result<std::size_t> read_name(Names names, std::string_view expected) override;
  Result<std::size_t> read_enum(Names names) override;
  Result<void> read_container(Shape shape, std::string_view expected, Visitor& visitor) override;
  Result<void> capture(Content& out) override;
  Error place(Error error) override { return error; }

 private:
  const Value* value_;
};

// Reads one value of `kind` from a tree, starting from `initial`.
template <Kind K>
Result<typename K::value_type> read_value(const Value& value, const K& kind, typename K::value_type initial) {
  ValueSource source(value);
  if (auto r = kind.read(source, initial); !r) return std::unexpected(std::move(r.error()));
  return initial;
}
template <Kind K>
Result<typename K::value_type> read_value(const Value& value, const K& kind) {
  return read_value(value, kind, kind.make());
}

}  // namespace vemro::json
