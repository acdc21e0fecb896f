#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/budget.hpp"
#include "json/error.hpp"

// The syntax layer under the text reader and the value-tree parser: JSON
// text (RFC 8259) read byte by byte, with the syntax messages and positions
// that every text error carries. Not for use outside src/json.
namespace vemro::json::detail {

// A number as the text wrote it: a non-negative integer that fits 64 bits,
// a negative one that fits, or anything else as the nearest double.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;

  Found found() const;
  double as_double() const;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text);

  // Skips white space (space, tab, line feed, carriage return) and answers
  // the next byte without reading it, or -1 at the end of the text.
  int peek_ws();
  void eat() { ++p_; }

  // An error at the last byte read, or at the next byte (the last byte of
  // the text when none is left; column 0 on an empty line).
  Error error(std::string_view message) const;
  Error peek_error(std::string_view message) const;
  // Positions an unpositioned error at the last byte read.
  Error place(Error error) const;

  // The rest of true, false or null after its first letter.
  Result<void> ident(std::string_view rest);
  // A number starting at the next byte ('-' or a digit).
  Result<Number> number();
  // A string after its opening quote, escapes resolved and UTF-8 checked,
  // appended to `out`.
  Result<void> string_into(std::string& out);
  // The same, decoded where it stands: the scanner was made over the
  // writable bytes that start at `text`, and the string's bytes, escapes
  // resolved, are written over its own text from its first byte on
  // (resolving escapes only shortens it). Gives where the decoded bytes
  // start in the text.
  Result<std::size_t> string_in_place(char* text, std::size_t& length);
  // The same as a view: into the text when the string has no escape, else
  // into a scratch buffer that the next string reuses (its growth counted
  // against the budget in force).
  Result<std::string_view> string_view();
  // At the first byte of a value that is not the kind expected: reads it
  // whole when it is a scalar and answers the wrong-kind error, placed.
  Error invalid_type(std::string_view expected);
  // Any value, checked and dropped, however deep: no nesting budget used,
  // and the bit a level that it keeps counted against the budget in force.
  Result<void> skip_value();

  // The nesting budget: enter() before eating a '[' or '{' that opens a
  // typed value, leave() after its end.
  Result<void> enter();
  void leave() { ++remaining_depth_; }

  // Inside an array: true when an element follows (its comma read).
  Result<bool> seq_has_next(bool& first);
  Result<void> end_seq();
  // Inside an object: the next key (opening and closing quotes read), or
  // none at '}'; then colon() before the value.
  Result<std::optional<std::string_view>> next_key(bool& first);
  Result<void> colon();
  Result<void> end_map();
  // Only white space may remain.
  Result<void> finish();

 private:
  // string_into with `room` bytes made for the string's decoded bytes (and
  // kRunSlack more), which must take them.
  Result<void> string_into(std::string& out, std::size_t room);
  // A string after its opening quote, decoded into the scratch buffer,
  // whose growth is counted against the budget in force.
  Result<std::string_view> string_in_scratch();
  // kInPlace: `dst` is in the text itself, behind the bytes still to read.
  template <bool kInPlace>
  Result<void> unescape(unsigned char*& dst);
  Result<void> parse_escape(unsigned char*& dst);
  Result<std::uint16_t> hex_escape();
  Result<void> skip_string();
  // Checks a number's syntax and reads it: true when it has a fraction or
  // an exponent.
  Result<bool> scan_number();
  Error position_error(std::string_view message, std::size_t index) const;

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  int remaining_depth_ = 128;
  std::string scratch_;
};

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedValue = "expected value";

// Counts `bytes` against the budget in force (json/budget.hpp); a refusal
// is placed where reading stands.
inline Result<void> charge_here(const Scanner& scanner, std::size_t bytes) {
  if (auto r = charge(bytes); !r) return std::unexpected(scanner.place(std::move(r.error())));
  return {};
}

// Any value read into a tree node by a Builder (static functions
// set_null, set_bool, set_number, set_string -> std::string&, make_array,
// push -> Node&, make_object, member(key) -> Node&), under the nesting
// budget, so its native recursion is bounded. What the builder takes from
// the heap is counted against the budget in force (json/budget.hpp) by
// its cost functions (array_cost and object_cost before a container is
// made, push_cost and member_cost before an element is added to one,
// string_cost once a string is read), and reading stops at the first
// piece that does not fit.
template <class Builder, class Node>
Result<void> parse_any(Scanner& scanner, Node& out) {
  const int c = scanner.peek_ws();
  switch (c) {
    case -1: return std::unexpected(scanner.peek_error(kEofValue));
    case 'n':
      scanner.eat();
      if (auto r = scanner.ident("ull"); !r) return r;
      Builder::set_null(out);
      return {};
    case 't':
    case 'f':
      scanner.eat();
      if (auto r = scanner.ident(c == 't' ? "rue" : "alse"); !r) return r;
      Builder::set_bool(out, c == 't');
      return {};
    case '"': {
      scanner.eat();
      if (auto r = scanner.string_into(Builder::set_string(out)); !r) return r;
      return charge_here(scanner, Builder::string_cost(out));
    }
    case '[': {
      if (auto r = scanner.enter(); !r) return r;
      scanner.eat();
      if (auto r = charge_here(scanner, Builder::array_cost()); !r) return r;
      Builder::make_array(out);
      bool first = true;
      for (;;) {
        auto more = scanner.seq_has_next(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto r = charge_here(scanner, Builder::push_cost(out)); !r) return r;
        if (auto r = parse_any<Builder>(scanner, Builder::push(out)); !r) return r;
      }
      scanner.leave();
      return scanner.end_seq();
    }
    case '{': {
      if (auto r = scanner.enter(); !r) return r;
      scanner.eat();
      if (auto r = charge_here(scanner, Builder::object_cost()); !r) return r;
      Builder::make_object(out);
      bool first = true;
      for (;;) {
        auto key = scanner.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto r = charge_here(scanner, Builder::member_cost(out, **key)); !r) return r;
        Node& value = Builder::member(out, **key);
        if (auto r = scanner.colon(); !r) return r;
        if (auto r = parse_any<Builder>(scanner, value); !r) return r;
      }
      scanner.leave();
      return scanner.end_map();
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = scanner.number();
        if (!n) return std::unexpected(n.error());
        Builder::set_number(out, *n);
        return {};
      }
      return std::unexpected(scanner.peek_error(kExpectedValue));
  }
}

}  // namespace vemro::json::detail
