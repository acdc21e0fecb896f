#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/value.hpp"

namespace vemro::vue {

// A value tree from JSON text that the test knows to be valid.
inline json::Value tree(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

}  // namespace vemro::vue
