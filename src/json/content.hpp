#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/error.hpp"
#include "json/source.hpp"

// Held content: the entries of a tagged part kept while its tag is looked
// for, each value with its kind. Objects keep their entries in the order
// met, a key repeated in the text twice.
namespace vemro::json {

struct Content {
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<std::string> keys;  // Object: keys[i] is the key of items[i]
  std::vector<Content> items;     // Array elements or Object values

  Found found() const;
};

// What held content takes from the heap (json/budget.hpp): its texts and
// keys, and the blocks of its items and keys, all the way down.
std::size_t held_cost(const Content& content);

// Reads typed values from held content. Errors carry no position; the
// text road places them where the enclosing record stands.
class ContentSource final : public Source {
 public:
  explicit ContentSource(const Content& content) : content_(&content) {}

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
  const Content* content_;
};

namespace detail {

// Typed readings of a value already parsed, by what it is. Shared by the
// sources, so that each refuses alike.
Result<bool> bool_from(const Found& found, std::string_view expected);
Result<double> f64_from(const Found& found, std::string_view expected);
Result<std::uint64_t> unsigned_from(const Found& found, std::uint64_t max, std::string_view expected);
Result<void> string_from(const Found& found, std::string& out, std::string_view expected);
Result<std::size_t> name_from(const Found& found, Names names, std::string_view expected);
// An enumeration from a tree node: a name, or an object whose one entry
// (key, value) names it with a null. `entries` counts the object's entries.
Result<std::size_t> enum_from(const Found& found, std::size_t entries, std::string_view key, const Found& value,
                              Names names);

}  // namespace detail

}  // namespace vemro::json
