#include "gcode/message_box.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vemro::machine {
namespace {

TEST(MessageBox, ReadsObjectsAndArrays) {
  EXPECT_EQ(MessageBox::parse(R"({"seq":3,"mode":1,"title":"T","message":"M","extra":[1,{"a":2}]})"),
            (MessageBox{3, 1, "T", "M"}));
  EXPECT_EQ(MessageBox::parse(R"({"mode":0,"seq":18446744073709551615})"),
            (MessageBox{18446744073709551615u, 0, "", ""}));
  EXPECT_EQ(MessageBox::parse(R"([7,2,"T"])"), (MessageBox{7, 2, "T", ""}));
  // Unknown keys may repeat; only the box's own fields may not.
  EXPECT_TRUE(MessageBox::parse(R"({"seq":1,"mode":1,"x":1,"x":2})"));
  // A board's text nested without end costs no stack.
  const std::string deep = R"({"seq":1,"mode":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(MessageBox::parse(deep), (MessageBox{1, 1, "", ""}));
  EXPECT_FALSE(MessageBox::parse(std::string(200000, '[')));
}

TEST(MessageBox, RefusesWhatDoesNotRead) {
  const char* cases[] = {
      R"({"seq":1})",             // mode missing
      R"({"seq":1,"mode":256})",  // mode beyond a byte
      R"({"seq":-1,"mode":1})",
      R"({"seq":1.5,"mode":1})",
      R"({"seq":1,"mode":1,"title":null})",
      R"({"seq":1,"mode":1,"mode":2})",  // a field twice
      R"({"seq":1,"mode":1} x)",         // something after the value
      R"([1])",
      R"([1,2,"a","b","c"])",
      R"("box")",
      R"({"seq":1,"mode":1)",
  };
  for (const char* text : cases) EXPECT_FALSE(MessageBox::parse(text)) << text;
}

}  // namespace
}  // namespace vemro::machine
