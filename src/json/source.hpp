#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"

// Where typed values are read from. Three sources exist: JSON text
// (TextReader: positions, repeated keys seen, a nesting budget), a parsed
// value tree (ValueSource: keys in byte order, each once) and the content
// held for a tagged part (ContentSource: entries in the order met). The
// typed layer (json/record.hpp) reads records from any of them alike; each
// source keeps its own error forms and positions.
//
// Record readers rarely call these directly: the kinds of json/kinds.hpp
// and the records of json/record.hpp do.
namespace vemro::json {

struct Content;
class Source;

// The elements of an array being read.
class SeqAccess {
 public:
  // Moves to the next element: true when one follows, to be read from
  // element() before next() is called again.
  virtual Result<bool> next() = 0;
  virtual Source& element() = 0;

 protected:
  ~SeqAccess() = default;
};

// The entries of an object being read.
class MapAccess {
 public:
  // The next key, escapes resolved, valid until the next call on the
  // source; none after the last entry. Each key is followed by exactly one
  // call of value() or skip_value().
  virtual Result<std::optional<std::string_view>> next_key() = 0;
  virtual Result<Source*> value() = 0;
  virtual Result<void> skip_value() = 0;

 protected:
  ~MapAccess() = default;
};

// What a container reading does with the array or object it met.
class Visitor {
 public:
  virtual Result<void> visit_seq(SeqAccess& seq);
  virtual Result<void> visit_map(MapAccess& map);

 protected:
  ~Visitor() = default;
};

class Source {
 public:
  enum class Shape : std::uint8_t { Any, Seq, Map };

  virtual ~Source() = default;

  // Reads a null if one comes (true); otherwise reads nothing (false).
  virtual Result<bool> read_null() = 0;
  virtual Result<bool> read_bool(std::string_view expected) = 0;
  // Any number; integers converted to the nearest double.
  virtual Result<double> read_f64(std::string_view expected) = 0;
  // An integer from 0 to `max`; a float is of the wrong kind.
  virtual Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) = 0;
  // A string, written over `out`.
  virtual Result<void> read_string(std::string& out, std::string_view expected) = 0;
  // A string equal to one of `names` (an identifier): its index.
  virtual Result<std::size_t> read_name(Names names, std::string_view expected) = 0;
  // An enumeration value: a name, or an object whose only key is a name
  // and whose value is null. The refusals differ by source.
  virtual Result<std::size_t> read_enum(Names names) = 0;
  // An array (Seq), an object (Map) or either (Any), handed to `visitor`;
  // anything else is of the wrong kind, named by `expected`. Elements the
  // visitor leaves unread are refused.
  virtual Result<void> read_container(Shape shape, std::string_view expected, Visitor& visitor) = 0;
  // Any value, held with its kind (numbers by kind, object entries in the
  // order met).
  virtual Result<void> capture(Content& out) = 0;

  // Gives an unpositioned error the position where reading stands (text
  // only; other sources leave errors unpositioned).
  virtual Error place(Error error) = 0;
};

}  // namespace vemro::json
