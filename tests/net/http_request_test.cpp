/*
 * Checks percent-coding on its own and then the query lookup that relies on it. A request's target
 * is split at the question mark into path and query, and parameter names and values are compared
 * and returned in decoded form.
 */
#include "net/http_request.hpp"

#include <gtest/gtest.h>

#include "net/percent_coding.hpp"

namespace vemro::net {
namespace {

TEST(PercentCoding, EncodeAndDecode) {
  EXPECT_EQ(http::percent_encode("G1 X10/Y-2.5_~é"), "G1%20X10%2FY-2.5_~%C3%A9");
  EXPECT_EQ(http::percent_encode("a+b&c=d"), "a%2Bb%26c%3Dd");
  struct Case {
    std::string_view coded;
    std::string_view text;
  };
  // Broken escapes are kept as they stand, a plus becomes a space, and a decoded byte that is not
  // valid UTF-8 turns into the replacement character.
  constexpr Case kCases[] = {
      {"G28%20X", "G28 X"}, {"a+b", "a b"},   {"%2f%2F", "//"},   {"%C3%A9", "é"},
      {"%zz", "%zz"},       {"100%", "100%"}, {"end%4", "end%4"}, {"%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) EXPECT_EQ(http::percent_decode(c.coded), c.text) << c.coded;
  const std::string all = "0:/?#[]@!$&'()*+,;= \t\xC3\xA9\x01";
  EXPECT_EQ(http::percent_decode(http::percent_encode(all)), all);
}

TEST(HttpRequest, PathAndQueryParameters) {
  // The first gcode wins over the second, and names are matched with their case.
  HttpRequest request{.method = "GET", .target = "/rr_gcode?gcode=G28%20X&x&a%20b=c+d&gcode=second"};
  EXPECT_EQ(request.path(), "/rr_gcode");
  EXPECT_EQ(http::query_param(request, "gcode"), "G28 X");
  EXPECT_EQ(http::query_param(request, "x"), "");
  EXPECT_EQ(http::query_param(request, "a b"), "c d");
  EXPECT_EQ(http::query_param(request, "y"), std::nullopt);
  EXPECT_EQ(http::query_param(request, "GCODE"), std::nullopt);

  const HttpRequest bare{.target = "/rr_status"};
  EXPECT_EQ(bare.path(), "/rr_status");
  EXPECT_EQ(http::query_param(bare, "rr_status"), std::nullopt);

  const HttpRequest empty_pieces{.target = "/p?&=v&"};
  EXPECT_EQ(http::query_param(empty_pieces, ""), "");
}

}  // namespace
}  // namespace vemro::net
