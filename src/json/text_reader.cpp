/*
 * Reads typed values straight out of JSON text, judging by the first byte past white space what
 * stands there before the scanner takes the rest. The reader and its array and map walkers share
 * one scanner, whose position is the state of the reading, so calls must follow the order of the
 * text. A container gives its visitor a walker whose source is the reader itself, so nested values
 * come back through the same methods. Text held for later is built into a content tree through the
 * builder's static functions.
 */
#include "json/text_reader.hpp"

#include "json/budget.hpp"
#include "json/content.hpp"

namespace vemro::json {

namespace {

using detail::Number;
using detail::Scanner;

// Builds held content from text (see detail::parse_any).
struct ContentBuilder {
  using Node = Content;
  static void set_null(Content& c) { c = Content{}; }
  static void set_bool(Content& c, bool value) {
    c = Content{};
    c.kind = Content::Kind::Boolean;
    c.boolean = value;
  }
  static void set_number(Content& c, const Number& n) {
    // Reset first, so that no text or items of an earlier value stay beside the number.
    c = Content{};
    switch (n.kind) {
      case Number::Kind::Unsigned:
        c.kind = Content::Kind::Unsigned;
        c.unsigned_value = n.unsigned_value;
        break;
      case Number::Kind::Signed:
        c.kind = Content::Kind::Signed;
        c.signed_value = n.signed_value;
        break;
      case Number::Kind::Float:
        c.kind = Content::Kind::Float;
        c.float_value = n.float_value;
        break;
    }
  }
  // Returns the node's own string, so that the text is decoded in place and not copied in
  // afterwards.
  static std::string& set_string(Content& c) {
    c = Content{};
    c.kind = Content::Kind::String;
    return c.string;
  }
  static void make_array(Content& c) {
    c = Content{};
    c.kind = Content::Kind::Array;
  }
  static Content& push(Content& c) { return c.items.emplace_back(); }
  static void make_object(Content& c) {
    c = Content{};
    c.kind = Content::Kind::Object;
  }
  // Keys and items are two lists in step: keys[i] names items[i], so both must grow together. A
  // repeated key is added again, not replaced: {"a":1,"a":2} gives two keys and two items.
  static Content& member(Content& c, std::string_view key) {
    c.keys.emplace_back(key);
    return c.items.emplace_back();
  }

  // What the content takes from the heap: its texts and keys, and the
  // growing blocks of its items and keys.
  static std::size_t string_cost(const Content& c) { return text_cost(c.string); }
  // The lists stand inside the node, and an empty one has no block yet; the pushes that follow pay
  // for its growth.
  static std::size_t array_cost() { return 0; }
  static std::size_t push_cost(const Content& c) { return growth_cost(c.items); }
  static std::size_t object_cost() { return 0; }
  // Looks at the lists as they stand, so it must be asked before member() adds to them.
  static std::size_t member_cost(const Content& c, std::string_view key) {
    return growth_cost(c.keys) + growth_cost(c.items) + text_cost(key.size());
  }
};

// Walks an array whose opening bracket is already read. element() does not move the scanner: after
// next() says true the value must be read from it, or the following next() would meet that value
// where a comma or bracket is due.
class TextSeq final : public SeqAccess {
 public:
  TextSeq(Scanner& scanner, Source& source) : scanner_(scanner), source_(source) {}
  Result<bool> next() override { return scanner_.seq_has_next(first_); }
  Source& element() override { return source_; }

 private:
  Scanner& scanner_;
  Source& source_;
  bool first_ = true;
};

class TextMap final : public MapAccess {
 public:
  TextMap(Scanner& scanner, Source& source) : scanner_(scanner), source_(source) {}
  Result<std::optional<std::string_view>> next_key() override { return scanner_.next_key(first_); }
  // A key must be followed by one call of either value() or skip_value(): both read the colon, so
  // a second call would look for another one.
  Result<Source*> value() override {
    if (auto r = scanner_.colon(); !r) return std::unexpected(std::move(r.error()));
    return &source_;
  }
  Result<void> skip_value() override {
    if (auto r = scanner_.colon(); !r) return r;
    return scanner_.skip_value();
  }

 private:
  Scanner& scanner_;
  Source& source_;
  bool first_ = true;
};

}  // namespace

// False means that nothing but white space was passed, so the caller can go on to read another
// type. Once an 'n' is seen the choice is made: "nul" is an error, not false. The end of the text
// also gives false, and leaves the error to the read that follows.
Result<bool> TextReader::read_null() {
  if (scanner_.peek_ws() != 'n') return false;
  scanner_.eat();
  if (auto r = scanner_.ident("ull"); !r) return std::unexpected(std::move(r.error()));
  return true;
}

Result<bool> TextReader::read_bool(std::string_view expected) {
  const int c = scanner_.peek_ws();
  if (c == -1) return std::unexpected(scanner_.peek_error(detail::kEofValue));
  if (c != 't' && c != 'f') return std::unexpected(scanner_.invalid_type(expected));
  scanner_.eat();
  // The first letter is already taken, so only the rest of the word is matched; c still tells
  // which word it was.
  if (auto r = scanner_.ident(c == 't' ? "rue" : "alse"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return c == 't';
}

Result<Number> TextReader::read_number(std::string_view expected) {
  const int c = scanner_.peek_ws();
  if (c == -1) return std::unexpected(scanner_.peek_error(detail::kEofValue));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(scanner_.invalid_type(expected));
  return scanner_.number();
}

Result<double> TextReader::read_f64(std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->as_double();
}

Result<std::uint64_t> TextReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  // By now the whole number is read, so a refusal is placed at its end. With max 255, the text 300
  // passes as syntax and is left for unsigned_from to judge.
  auto value = detail::unsigned_from(n->found(), max, expected);
  if (!value) return std::unexpected(scanner_.place(std::move(value.error())));
  return value;
}

Result<void> TextReader::read_string(std::string& out, std::string_view expected) {
  const int c = scanner_.peek_ws();
  if (c == -1) return std::unexpected(scanner_.peek_error(detail::kEofValue));
  if (c != '"') return std::unexpected(scanner_.invalid_type(expected));
  scanner_.eat();
  // Cleared only once a string has begun: a wrong type or the end of the text leaves the caller's
  // string as it was, a fault inside the string does not.
  out.clear();
  return scanner_.string_into(out);
}

Result<std::size_t> TextReader::read_name(Names names, std::string_view expected) {
  const int c = scanner_.peek_ws();
  if (c == -1) return std::unexpected(scanner_.peek_error(detail::kEofValue));
  if (c != '"') return std::unexpected(scanner_.invalid_type(expected));
  scanner_.eat();
  auto name = scanner_.string_view();
  if (!name) return std::unexpected(std::move(name.error()));
  auto index = detail::name_from(Found::of_string(*name), names, expected);
  if (!index) return std::unexpected(scanner_.place(std::move(index.error())));
  return index;
}

// A name, or {"name": null}. Text refuses other shapes by their syntax:
// "expected value" for anything but a string or an object.
Result<std::size_t> TextReader::read_enum(Names names) {
  constexpr std::string_view kIdentifier = "variant identifier";
  int c = scanner_.peek_ws();
  if (c == '"') return read_name(names, kIdentifier);
  if (c == -1) return std::unexpected(scanner_.peek_error(detail::kEofValue));
  if (c != '{') return std::unexpected(scanner_.peek_error(detail::kExpectedValue));
  if (auto r = scanner_.enter(); !r) return std::unexpected(std::move(r.error()));
  scanner_.eat();
  c = scanner_.peek_ws();
  if (c == '}') return std::unexpected(scanner_.peek_error(detail::kExpectedValue));
  if (c == -1) return std::unexpected(scanner_.peek_error("EOF while parsing an object"));
  // Checked here although read_name looks for the quote too: there another byte would be a wrong
  // type, while in the place of a key it is a syntax error.
  if (c != '"') return std::unexpected(scanner_.peek_error("key must be a string"));
  auto index = read_name(names, kIdentifier);
  if (!index) return index;
  if (auto r = scanner_.colon(); !r) return std::unexpected(std::move(r.error()));
  c = scanner_.peek_ws();
  if (c == -1) return std::unexpected(scanner_.peek_error(detail::kEofValue));
  if (c != 'n') return std::unexpected(scanner_.invalid_type("unit"));
  scanner_.eat();
  if (auto r = scanner_.ident("ull"); !r) return std::unexpected(std::move(r.error()));
  scanner_.leave();
  // One entry is the limit: in {"a":null,"b":null} a comma stands here instead of the bracket, and
  // the answer is "expected value".
  c = scanner_.peek_ws();
  if (c == '}') {
    scanner_.eat();
    return index;
  }
  return std::unexpected(scanner_.error(c == -1 ? "EOF while parsing an object" : detail::kExpectedValue));
}

// The container's end is read even after an error inside it, so that an
// error without a position is placed where the container's reading then
// stands: at its closing bracket, or after the white space before a comma.
Result<void> TextReader::read_container(Shape shape, std::string_view expected, Visitor& visitor) {
  const int c = scanner_.peek_ws();
  if (c == -1) return std::unexpected(scanner_.peek_error(detail::kEofValue));
  // A shape that is neither Map nor Seq takes both brackets. With Shape::Map a '[' sets neither
  // flag and is refused as a wrong type.
  const bool seq = c == '[' && shape != Shape::Map;
  const bool map = c == '{' && shape != Shape::Seq;
  if (!seq && !map) return std::unexpected(scanner_.invalid_type(expected));
  if (auto r = scanner_.enter(); !r) return r;
  scanner_.eat();
  Result<void> read;
  if (seq) {
    TextSeq elements(scanner_, *this);
    read = visitor.visit_seq(elements);
  } else {
    TextMap entries(scanner_, *this);
    read = visitor.visit_map(entries);
  }
  // Pairs with enter() whether the visitor succeeded or not, so that the nesting count is right
  // for what is read next.
  scanner_.leave();
  Result<void> end = seq ? scanner_.end_seq() : scanner_.end_map();
  // The visitor's error comes before one met at the container's end, which may merely follow from
  // the first.
  if (!read) return std::unexpected(scanner_.place(std::move(read.error())));
  return end;
}

Result<void> TextReader::capture(Content& out) {
  if (auto r = detail::parse_any<ContentBuilder>(scanner_, out); !r) {
    return std::unexpected(scanner_.place(std::move(r.error())));
  }
  return {};
}

}  // namespace vemro::json
