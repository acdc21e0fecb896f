#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

// The one error of every JSON reading: a message in the reader's own words
// (always English) and, when the error was met in text, where.
namespace vemro::json {

// What went wrong, for callers that branch on it; the message says it in
// words, with what was found and expected.
enum class ErrorKind : std::uint8_t {
  syntax,           // not JSON text, or beyond its limits (nesting, number range)
  invalid_type,     // a value of the wrong JSON kind
  invalid_value,    // the right kind out of range
  invalid_length,   // an array of the wrong length
  unknown_variant,  // a name that no variant or enumeration value has
  missing_field,    // a required key or tag not given
  duplicate_field,  // a key or tag given twice in one object
  too_large,        // what it holds would pass the reading's budget (json/budget.hpp)
};

struct Error {
  ErrorKind kind = ErrorKind::syntax;
  std::string message;
  std::size_t line = 0;    // counted from 1
  std::size_t column = 0;  // bytes from the start of the line; 0 before its first byte
  bool positioned = false;

  // "{message} at line {line} column {column}", or the message alone.
  std::string text() const;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The names an enumeration or a tagged part accepts, in declaration order.
using Names = std::span<const std::string_view>;

// What a reader found where it expected something else, as error messages
// name it: null, boolean `true`, integer `5`, floating point `23.0`,
// string "a\"b", sequence, map.
struct Found {
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Sequence, Map };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view string;  // not owned

  static Found null() { return {}; }
  static Found of(bool value) {
    return with(Kind::Boolean, [&](Found& f) { f.boolean = value; });
  }
  static Found of_unsigned(std::uint64_t value) {
    return with(Kind::Unsigned, [&](Found& f) { f.unsigned_value = value; });
  }
  static Found of_signed(std::int64_t value) {
    return with(Kind::Signed, [&](Found& f) { f.signed_value = value; });
  }
  static Found of_float(double value) {
    return with(Kind::Float, [&](Found& f) { f.float_value = value; });
  }
  static Found of_string(std::string_view value) {
    return with(Kind::String, [&](Found& f) { f.string = value; });
  }
  static Found sequence() {
    return with(Kind::Sequence, [](Found&) {});
  }
  static Found map() {
    return with(Kind::Map, [](Found&) {});
  }

  std::string text() const;

 private:
  template <class Set>
  static Found with(Kind kind, Set set) {
    Found f;
    f.kind = kind;
    set(f);
    return f;
  }
};

// The typed readers' messages, unpositioned. A text reader places them.
Error invalid_type(const Found& found, std::string_view expected);
Error invalid_value(const Found& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error unknown_variant(std::string_view given, Names accepted);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error too_large(std::size_t limit);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(Names names);

// "{n} elements in sequence", "1 element in sequence" (also "map").
std::string elements_in(std::size_t count, std::string_view container);

}  // namespace vemro::json
