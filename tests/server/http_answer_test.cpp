/*
 * Checks the exact text of the head written for an answer, header order included.
 */
#include "server/http_answer.hpp"

#include <gtest/gtest.h>

namespace vemro::http_server {
namespace {

TEST(HttpAnswer, WritesTheHeadOfAnAnswer) {
  // 418 gets the general reason "Error", and without a retry delay there is no Retry-After line.
  EXPECT_EQ(answer_head(HttpAnswer{"abc", "text/plain", 418, false, std::nullopt}),
            "HTTP/1.1 418 Error\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nCache-Control: no-cache\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
  // The last value, 4, becomes Retry-After; an empty body still states its length, 0.
  EXPECT_EQ(answer_head(HttpAnswer{"", "application/json", 429, false, 4}),
            "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 4\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace vemro::http_server
