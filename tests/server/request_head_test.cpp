#include "server/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include "server/head_fields.hpp"

namespace vemro::http_server {
namespace {

struct Parsed {
  HeadParser::State state;
  std::uint16_t refusal;
  RequestHead head;
  std::string rest;
};

// Feeds the bytes in pieces of `step` (0: all at once), then the end of
// the stream when `ends` is set.
Parsed parse(const std::string& bytes, std::size_t step, bool ends = true) {
  HeadParser parser;
  std::size_t at = 0;
  while (at < bytes.size() && parser.state() == HeadParser::State::Reading) {
    const std::size_t size = step == 0 ? bytes.size() - at : std::min(step, bytes.size() - at);
    const std::size_t used = parser.feed(std::string_view(bytes).substr(at, size));
    at += used;
    if (used < size) break;
  }
  if (ends && parser.state() == HeadParser::State::Reading) parser.end_of_stream();
  return {parser.state(), parser.refusal(), parser.head(), bytes.substr(at)};
}

using testing::fields;

TEST(RequestHead, ReadsTheRequestLineAndFieldsWhateverTheChunks) {
  const std::string bytes =
      "post  /hub/v1/call?x=1  HTTP/1.1\r\nContent-Length: +5\r\n  X-Vemro-Lang :  en \r\nno colon here\r\n"
      "content-length: 9\r\n\r\nhello";
  for (std::size_t step : {0u, 1u, 7u}) {
    const Parsed p = parse(bytes, step, false);
    ASSERT_EQ(p.state, HeadParser::State::Done) << step;
    EXPECT_EQ(p.head.method, "POST");
    EXPECT_EQ(p.head.target, "/hub/v1/call?x=1");
    ASSERT_EQ(p.head.fields.size(), 3u);  // the line without ':' is skipped
    EXPECT_EQ(p.head.fields[1], (std::pair<std::string, std::string>{"x-vemro-lang", "en"}));
    EXPECT_EQ(p.head.content_length(), 5u);  // the first field counts
    EXPECT_EQ(p.rest, "hello");
  }
}

TEST(RequestHead, RefusesWhatItCannotRead) {
  struct Case {
    std::string bytes;
    HeadParser::State state;
    std::uint16_t refusal;
  };
  const std::string long_value(20'000, 'a');
  std::string no_fields;
  while (no_fields.size() <= kHeadBudget) no_fields += "a\n";
  const Case cases[] = {
      {"", HeadParser::State::Refused, 400},             // nothing at all
      {"\r\n", HeadParser::State::Refused, 400},         // an empty request line
      {"GET\r\n\r\n", HeadParser::State::Refused, 400},  // one word
      {"GET /\xFF HTTP/1.1\r\n\r\n", HeadParser::State::Refused, 400},
      {"GET / HTTP/1.1\r\nX: \xC3\r\n\r\n", HeadParser::State::Refused, 400},
      {"GET / banana\r\n\r\n", HeadParser::State::Done, 0},    // the version is not examined
      {"GET /\xC2\xA0x\r\n\r\n", HeadParser::State::Done, 0},  // NBSP separates words
      {"GET / HTTP/1.1\r\nX: 1", HeadParser::State::Done, 0},  // the stream ends the head
      {"GET / HTTP/1.1\r\n" + fields(101) + "\r\n", HeadParser::State::Done, 0},
      {"GET / HTTP/1.1\r\n" + fields(101) + "no colon\r\n\r\n", HeadParser::State::Refused, 431},
      {"GET / HTTP/1.1\r\n" + fields(102) + "\r\n", HeadParser::State::Refused, 431},
      {"GET / HTTP/1.1\r\nContent-Length: 68157440\r\n\r\n", HeadParser::State::Done, 0},
      // Read whole: whether its body is refused is for its reader to say,
      // once the head is judged.
      {"GET / HTTP/1.1\r\nContent-Length: 68157441\r\n\r\n", HeadParser::State::Done, 0},
      // A line over the budget is refused, not cut: its rest could pass
      // for a field.
      {"GET / HTTP/1.1\r\nX-Long: " + long_value + "\r\n\r\n", HeadParser::State::Refused, 431},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(kLineBudget - 10, 'a') + "\r\n\r\n", HeadParser::State::Done, 0},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(kLineBudget - 9, 'a') + "\r\n\r\n", HeadParser::State::Refused,
       431},
      // Lines that are no field count toward the head's budget all the same.
      {"GET / HTTP/1.1\r\n" + no_fields + "\r\n", HeadParser::State::Refused, 431},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {0u, 3u}) {
      const Parsed p = parse(c.bytes, step);
      EXPECT_EQ(p.state, c.state) << c.bytes.substr(0, 60) << " step " << step;
      EXPECT_EQ(p.refusal, c.refusal) << c.bytes.substr(0, 60);
    }
  }
}

// A head that never ends is refused once its budget is spent, whatever
// pieces it comes in: the parser holds no more than that budget.
TEST(RequestHead, RefusesAnEndlessHeadWithinItsBudget) {
  HeadParser parser;
  ASSERT_EQ(parser.feed("GET /hub/v1/info HTTP/1.1\r\n"), 27u);
  std::size_t fed = 27;
  while (parser.state() == HeadParser::State::Reading && fed < 4 * kHeadBudget) {
    fed += parser.feed("a\n");
    EXPECT_LE(parser.held_bytes(), kHeadBudget + kLineBudget + 4096);
  }
  EXPECT_EQ(parser.state(), HeadParser::State::Refused);
  EXPECT_EQ(parser.refusal(), 431);
  EXPECT_LE(fed, kHeadBudget);
}

TEST(RequestHead, ReadsContentLength) {
  struct Case {
    const char* value;
    std::uint64_t length;
    Framing framing;
  };
  const Case cases[] = {{"12", 12, Framing::Length},
                        {"+12", 12, Framing::Length},
                        {"12abc", 0, Framing::UnreadableLength},
                        {"", 0, Framing::UnreadableLength},
                        {"+", 0, Framing::UnreadableLength},
                        {"-3", 0, Framing::UnreadableLength},
                        {"++1", 0, Framing::UnreadableLength},
                        {"68157440", 68157440, Framing::Length},
                        {"68157441", 68157441, Framing::TooLong},
                        {"18446744073709551615", 18446744073709551615u, Framing::TooLong},
                        {"18446744073709551616", 0, Framing::UnreadableLength}};
  for (const auto& c : cases) {
    RequestHead head;
    head.fields = {{"content-length", c.value}, {"content-length", "7"}};
    EXPECT_EQ(head.content_length(), c.length) << c.value;
    EXPECT_EQ(head.framing(), c.framing) << c.value;
  }
}

TEST(RequestHead, BuildsTheRequestWithDecodedFields) {
  RequestHead head;
  head.method = "GET";
  head.target = "/x";
  head.fields = {{"authorization", "Bearer%20AB+CD"},
                 {"x-vemro-client", "Atelier%20%C3%A9"},
                 {"x-vemro-client", "second"},
                 {"x-vemro-lang", "%e9"},
                 {"x-vemro-device", "50%"}};
  const auto request = build_request(head, "10.0.0.2");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->authorization, "Bearer AB+CD");
  EXPECT_EQ(request->client, "Atelier é");
  EXPECT_EQ(request->lang, "\xEF\xBF\xBD");
  EXPECT_EQ(request->device, "50%");
  EXPECT_EQ(request->peer, "10.0.0.2");

  // A name that holds a control character, also once decoded, is refused;
  // the hub's own reserved id (a NUL then "hôte") can never be claimed.
  for (const char* device : {"a%00b", "%00h%C3%B4te", "a\tb", "x%0Ay", "%C2%85"}) {
    head.fields = {{"x-vemro-device", device}};
    EXPECT_FALSE(build_request(head, "10.0.0.2")) << device;
    head.fields = {{"x-vemro-client", device}};
    EXPECT_FALSE(build_request(head, "10.0.0.2")) << device;
  }
}

}  // namespace
}  // namespace vemro::http_server
