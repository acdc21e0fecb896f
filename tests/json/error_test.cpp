/*
 * Checks the wording and kind of the JSON errors. Found describes the value that was met, the
 * error functions build a message around it or around a name, and text() adds the position.
 */
#include "json/error.hpp"

#include <gtest/gtest.h>

namespace vemro::json {
namespace {

TEST(JsonError, WhatWasFoundAndExpected) {
  struct Case {
    Found found;
    std::string_view text;
  };
  // A whole float keeps its ".0", so 23.0 cannot be mistaken for the integer 23. Control
  // characters without a short escape appear as their code in hex, while a printable é stays as it
  // is.
  const Case cases[] = {
      {Found::null(), "null"},
      {Found::of(true), "boolean `true`"},
      {Found::of_unsigned(5), "integer `5`"},
      {Found::of_signed(-1), "integer `-1`"},
      {Found::of_float(23), "floating point `23.0`"},
      {Found::of_float(1.5e-7), "floating point `1.5e-7`"},
      {Found::of_string("a\"b\\c\nd\te\x01\x7f\xc2\x85é"), R"(string "a\"b\\c\nd\te\u{1}\u{7f}\u{85}é")"},
      {Found::sequence(), "sequence"},
      {Found::map(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.found.text(), c.text);

  // The wording depends on how many names are allowed: one stands alone, two are joined by "or",
  // and three come as a list after "one of".
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"millimeters", "inches"};
  constexpr std::string_view three[] = {"rect", "circle", "polygon"};
  EXPECT_EQ(unknown_variant("x", one).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("inch", two).message, "unknown variant `inch`, expected `millimeters` or `inches`");
  EXPECT_EQ(unknown_variant("RECT", three).message,
            "unknown variant `RECT`, expected one of `rect`, `circle`, `polygon`");
  EXPECT_EQ(invalid_value(Found::of_signed(-1), "u32").message, "invalid value: integer `-1`, expected u32");
  struct Kinded {
    Error error;
    ErrorKind kind;
  };
  const Kinded kinds[] = {
      {invalid_type(Found::null(), "a string"), ErrorKind::invalid_type},
      {invalid_value(Found::of_unsigned(70000), "u16"), ErrorKind::invalid_value},
      {invalid_length(2, "an array of length 3"), ErrorKind::invalid_length},
      {unknown_variant("inch", two), ErrorKind::unknown_variant},
      {missing_field("y"), ErrorKind::missing_field},
      {duplicate_field("name"), ErrorKind::duplicate_field},
  };
  for (const auto& k : kinds) EXPECT_EQ(k.error.kind, k.kind) << k.error.message;
  EXPECT_EQ(elements_in(1, "sequence"), "1 element in sequence");
  EXPECT_EQ(elements_in(2, "sequence"), "2 elements in sequence");
}

TEST(JsonError, TextCarriesThePositionWhenThereIsOne) {
  Error error = missing_field("y");
  EXPECT_EQ(error.text(), "missing field `y`");
  error.line = 3;
  // Zero is a valid column, so the positioned flag, not a nonzero number, tells text() that there
  // is a position to show.
  error.column = 0;
  error.positioned = true;
  EXPECT_EQ(error.text(), "missing field `y` at line 3 column 0");
}

}  // namespace
}  // namespace vemro::json
