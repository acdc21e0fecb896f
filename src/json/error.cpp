/*
 * Turns the ways a JSON reading can fail into Error values with finished English messages. The
 * factories pass a kind and formatted text through one helper, which leaves the position fields at
 * their defaults. Type and value errors have the Found describe itself, then append the
 * expectation. The position joins the wording only when Error::text is called, so it can be set
 * after the message is built.
 */
#include "json/error.hpp"

#include <fmt/format.h>

#include "json/number_text.hpp"

namespace vemro::json {

namespace {

// A string as the messages show it: between double quotes, with quotes,
// backslashes and control characters escaped as a debugging view does.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Each continue goes on with the loop over the bytes, so a character with a short escape skips
    // the numeric escapes below.
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      // Other bytes, those of longer UTF-8 sequences included, pass through as they are.
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

Error message(ErrorKind kind, std::string text) { return Error{.kind = kind, .message = std::move(text)}; }

}  // namespace

std::string Error::text() const {
  if (!positioned) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Found::text() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    case Kind::Signed: return fmt::format("integer `{}`", signed_value);
    case Kind::Float: return fmt::format("floating point `{}`", found_number_text(float_value));
    case Kind::String: {
      std::string out = "string ";
      append_quoted(out, string);
      return out;
    }
    case Kind::Sequence: return "sequence";
    case Kind::Map: return "map";
  }
  // Reached only when kind holds none of the enumerators; it gives that path a return value too.
  return "map";
}

Error invalid_type(const Found& found, std::string_view expected) {
  return message(ErrorKind::invalid_type, fmt::format("invalid type: {}, expected {}", found.text(), expected));
}

Error invalid_value(const Found& found, std::string_view expected) {
  return message(ErrorKind::invalid_value, fmt::format("invalid value: {}, expected {}", found.text(), expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return message(ErrorKind::invalid_length, fmt::format("invalid length {}, expected {}", length, expected));
}

Error unknown_variant(std::string_view given, Names accepted) {
  // one_of has no wording for an empty list and would leave a bare "one of " in the message.
  if (accepted.empty()) {
    return message(ErrorKind::unknown_variant, fmt::format("unknown variant `{}`, there are no variants", given));
  }
  return message(ErrorKind::unknown_variant, fmt::format("unknown variant `{}`, expected {}", given, one_of(accepted)));
}

Error missing_field(std::string_view key) {
  return message(ErrorKind::missing_field, fmt::format("missing field `{}`", key));
}

Error duplicate_field(std::string_view key) {
  return message(ErrorKind::duplicate_field, fmt::format("duplicate field `{}`", key));
}

Error too_large(std::size_t limit) {
  return message(ErrorKind::too_large, fmt::format("too large to read: more than {} bytes to hold", limit));
}

std::string one_of(Names names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

// Zero takes the plural, as in "0 elements in map".
std::string elements_in(std::size_t count, std::string_view container) {
  if (count == 1) return fmt::format("1 element in {}", container);
  return fmt::format("{} elements in {}", count, container);
}

}  // namespace vemro::json
