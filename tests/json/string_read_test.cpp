// Strings read through every road of the reader (a value in a tree, a key,
// a typed field, a skipped value) with an escape, a multi-byte character or
// a faulty byte at every offset around the reader's wide steps.

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "json/value.hpp"

namespace vemro::json {
namespace {

struct Named {
  std::string name;
};

const Record<Named>& named_record() {
  static const Record<Named> record("Named", required("name", &Named::name));
  return record;
}

// Plain filler whose bytes differ from one offset to the next.
std::string filler(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

constexpr std::size_t kOffsets = 70;                              // past two 32-byte steps
constexpr std::size_t kAfter[] = {0, 1, 14, 15, 16, 17, 31, 33};  // the rest of the string

TEST(JsonStringRead, EscapesAndCharactersAtEveryOffsetOnEveryRoad) {
  struct Piece {
    std::string_view text;  // as written in JSON
    std::string_view read;  // as read
  };
  const Piece pieces[] = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\n)", "\n"},
      {R"(\/)", "/"},
      {R"(\t\r\b\f)", "\t\r\b\f"},
      {R"(\u00e9)", "é"},
      {R"(\u20ac)", "€"},
      {R"(\ud83d\ude00)", "😀"},
      {"é", "é"},
      {"€", "€"},
      {"😀", "😀"},
      {"\x7f", "\x7f"},
      {R"(\\\")", "\\\""},
      {R"(\"\")", "\"\""},
  };
  for (std::size_t at = 0; at < kOffsets; ++at) {
    for (const std::size_t after : kAfter) {
      for (const Piece& piece : pieces) {
        const std::string written = filler(at) + std::string(piece.text) + filler(after);
        const std::string read = filler(at) + std::string(piece.read) + filler(after);
        const std::string where = std::to_string(at) + " " + std::string(piece.text) + " " + std::to_string(after);

        auto value = parse_value("\"" + written + "\"");
        ASSERT_TRUE(value) << where << ": " << value.error().text();
        EXPECT_EQ(value->get<std::string>(), read) << where;

        auto object = parse_value("{\"" + written + "\":1}");
        ASSERT_TRUE(object) << where << ": " << object.error().text();
        EXPECT_TRUE(object->contains(read)) << where;

        auto named = read_text(R"({"skipped":")" + written + R"(","name":")" + written + "\"}", named_record());
        ASSERT_TRUE(named) << where << ": " << named.error().text();
        EXPECT_EQ(named->name, read) << where;
      }
    }
  }
}

// The reader stops at the faulty byte with the same text and position
// however far into the string it stands.
TEST(JsonStringRead, FaultsAtEveryOffsetKeepTheirTextAndPosition) {
  struct Fault {
    std::string_view text;
    std::string_view message;
    // The column of the error from the string's first byte: the fault's
    // offset plus this, or the string's end (the closing quote) plus this.
    std::size_t column_from_fault;
    bool at_string_end;
  };
  const Fault faults[] = {
      {"\x01", "control character (\\u0000-\\u001F) found while parsing a string", 0, false},
      {"\x1f", "control character (\\u0000-\\u001F) found while parsing a string", 0, false},
      {"\t", "control character (\\u0000-\\u001F) found while parsing a string", 0, false},
      {R"(\x)", "invalid escape", 2, false},
      {R"(\u00g0)", "invalid escape", 6, false},
      {R"(\udc00)", "lone leading surrogate in hex escape", 6, false},
      {R"(\ud83dx)", "unexpected end of hex escape", 7, false},
      {"\xff", "invalid unicode code point", 1, true},
      {"\xc3(", "invalid unicode code point", 1, true},
      {"\xe2\x82", "invalid unicode code point", 1, true},
      {"\xed\xa0\x80", "invalid unicode code point", 1, true},
  };
  for (std::size_t at = 0; at < kOffsets; ++at) {
    for (const std::size_t after : kAfter) {
      for (const Fault& fault : faults) {
        const std::string written = filler(at) + std::string(fault.text) + filler(after);
        const std::string where = std::to_string(at) + " " + std::to_string(after);
        // The string's first byte is the text's second.
        const std::size_t column = 1 + (fault.at_string_end ? written.size() : at) + fault.column_from_fault;
        const std::string expected = std::string(fault.message) + " at line 1 column " + std::to_string(column);

        auto value = parse_value("\"" + written + "\"");
        ASSERT_FALSE(value) << where;
        EXPECT_EQ(value.error().text(), expected) << where;

        // The same string as a typed field, 9 bytes further into the text.
        auto named = read_text(R"({"name":")" + written + "\"}", named_record());
        ASSERT_FALSE(named) << where;
        EXPECT_EQ(named.error().text(), std::string(fault.message) + " at line 1 column " + std::to_string(column + 8))
            << where;
      }
    }
  }
}

// A string that the text ends inside: the error stands at the text's end,
// however long the string is.
TEST(JsonStringRead, UnendedStringsAtEveryLength) {
  for (std::size_t length = 0; length < kOffsets; ++length) {
    for (const std::string_view last : {"", "\\", "\\u00", "\xc3"}) {
      std::string text = "\"";
      text += filler(length);
      text += last;
      auto value = parse_value(text);
      ASSERT_FALSE(value) << length;
      EXPECT_EQ(value.error().text(), "EOF while parsing a string at line 1 column " + std::to_string(text.size()))
          << length << " " << last;
    }
  }
}

// Strings longer than the reader measures before it copies them: read
// whole, escapes resolved, with no more room kept than they fill (a long
// string followed by much more text is copied to its size), and their
// faults placed as in short ones.
TEST(JsonStringRead, LongStringsAreReadWholeAndKeptToTheirSize) {
  std::string written;
  std::string read;
  while (written.size() < 200'000) {
    written += filler(20) + R"(\n\"é\"\u00e9)";
    read += filler(20) + "\n\"é\"é";
  }
  for (const std::size_t more : {std::size_t{0}, std::size_t{1'000'000}}) {
    const std::string text = R"({"a":")" + written + R"(","b":")" + filler(more) + "\"}";
    auto value = parse_value(text);
    ASSERT_TRUE(value) << value.error().text();
    const auto& a = (*value)["a"].get_ref<const std::string&>();
    EXPECT_EQ(a, read);
    EXPECT_LT(a.capacity(), 2 * a.size() + (64 << 10)) << more;
    EXPECT_EQ((*value)["b"].get_ref<const std::string&>().size(), more);

    auto named = read_text(R"({"name":")" + written + "\"}" + std::string(more, ' '), named_record());
    ASSERT_TRUE(named) << named.error().text();
    EXPECT_EQ(named->name, read);
  }
  const std::string faulty = "\"" + written + "\x01" + filler(100'000) + "\"";
  EXPECT_EQ(parse_value(faulty).error().text(),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                std::to_string(written.size() + 1));
  const std::string unended = "\"" + written;
  EXPECT_EQ(parse_value(unended).error().text(),
            "EOF while parsing a string at line 1 column " + std::to_string(unended.size()));
}

}  // namespace
}  // namespace vemro::json
