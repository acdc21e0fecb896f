#include "duet/duet_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "board_server.hpp"
#include "duet/duet_http.hpp"
#include "support/language_scope.hpp"

namespace vemro::duet {
namespace {

using namespace std::chrono_literals;
using testing::BoardRequest;
using testing::BoardServer;

std::string address(const BoardServer& server) { return fmt::format("http://127.0.0.1:{}/", server.port()); }

// A board that logs in with key 5 and answers every model key with an
// empty object.
std::pair<int, std::string> plain_board(const BoardRequest& r) {
  if (r.line.starts_with("GET /rr_connect")) return {200, R"({"err":0,"sessionKey":5,"boardType":"duet3"})"};
  if (r.line.starts_with("GET /rr_model")) return {200, R"({"key":"x","result":null})"};
  return {200, R"({"err":0})"};
}

// Reads until `done` holds or a bound passes.
template <class Done>
void read_until(DuetLink& link, Done done) {
  std::array<char, 4096> buffer{};
  for (int i = 0; i < 1000 && !done(); ++i) (void)link.read(buffer);
}

TEST(DuetLinkTest, LoginFailuresStartNothing) {
  vemro::testing::LanguageScope english("en");
  for (int status : {401, 404}) {
    BoardServer server([status](const BoardRequest&) { return std::pair{status, std::string("no")}; });
    auto link = DuetLink::connect(address(server), "secret", 2000ms);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, platform::IoKind::InvalidData);
    EXPECT_EQ(link.error().text, fmt::format("127.0.0.1:{} answers HTTP {} to rr_connect: is this really a Duet "
                                             "board (RepRapFirmware)?",
                                             server.port(), status));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.requests().size(), 1u);  // no worker, no goodbye
  }
  BoardServer refusing([](const BoardRequest&) { return std::pair{200, std::string(R"({"err":1})")}; });
  auto refused = DuetLink::connect(address(refusing), "secret", 2000ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::IoKind::PermissionDenied);
  EXPECT_EQ(refused.error().text, "Duet board password rejected");
  EXPECT_EQ(refusing.requests()[0].line.substr(0, 52), "GET /rr_connect?password=secret&sessionKey=yes&time=");

  auto empty = DuetLink::connect("http://", "", 2000ms);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, platform::IoKind::InvalidInput);
  EXPECT_EQ(empty.error().text, "empty Duet board address: enter it in the machine settings (Link)");
}

TEST(DuetLinkTest, RefusedConnectionIsExplained) {
  vemro::testing::LanguageScope english("en");
  std::uint16_t port = 0;
  {
    BoardServer gone(plain_board);
    port = gone.port();
  }
  auto link = DuetLink::connect(fmt::format("127.0.0.1:{}", port), "pw", 2000ms);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, platform::IoKind::ConnectionRefused);
  EXPECT_EQ(link.error().text, fmt::format("connection refused by 127.0.0.1:{}: check the Duet board address and "
                                           "that its web server is enabled (M586 P0 S1)",
                                           port));
}

TEST(DuetLinkTest, DroppingSaysGoodbyeOnce) {
  BoardServer server(plain_board);
  {
    auto link = DuetLink::connect(address(server), "", 2000ms);
    ASSERT_TRUE(link) << link.error().text;
    read_until(**link, [&] { return !server.matching("/rr_model?key=boards").empty(); });
  }
  ASSERT_TRUE(server.wait_for("/rr_disconnect"));
  std::this_thread::sleep_for(20ms);
  const auto goodbyes = server.matching("/rr_disconnect");
  ASSERT_EQ(goodbyes.size(), 1u);
  EXPECT_EQ(goodbyes[0].line, "GET /rr_disconnect HTTP/1.1");
  EXPECT_NE(goodbyes[0].head.find("X-Session-Key: 5"), std::string::npos) << goodbyes[0].head;
}

TEST(DuetLinkTest, UrgentRequestPassesALongUpload) {
  std::atomic<bool> urgent_seen{false};
  std::atomic<bool> upload_waited_for_urgent{false};
  BoardServer server([&](const BoardRequest& r) -> std::pair<int, std::string> {
    if (r.line.starts_with("POST /rr_upload")) {
      // Held until the urgent request has come; only a test that fails
      // waits the 20 s out.
      for (int i = 0; i < 10'000 && !urgent_seen; ++i) std::this_thread::sleep_for(2ms);
      upload_waited_for_urgent = urgent_seen.load();
      return {200, R"({"err":0})"};
    }
    if (r.line.starts_with("GET /rr_gcode?gcode=M220")) {
      urgent_seen = true;
      return {200, R"({"buff":255})"};
    }
    return plain_board(r);
  });
  auto link = DuetLink::connect(address(server), "", 2000ms);
  ASSERT_TRUE(link) << link.error().text;
  const std::string content(200'000, 'G');
  ASSERT_TRUE((*link)->write_all(fmt::format("\x02job.nc\x1f{}\n{}", content.size(), content)));
  ASSERT_TRUE(server.wait_for("/rr_upload"));
  ASSERT_TRUE((*link)->write_all("\x91"));
  read_until(**link, [&] { return !server.matching("/rr_fileinfo").empty(); });
  EXPECT_TRUE(upload_waited_for_urgent);
  const auto uploads = server.matching("/rr_upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body.size(), content.size());
  EXPECT_NE(uploads[0].head.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_NE(uploads[0].head.find("X-Session-Key: 5\r\n"), std::string::npos);
}

// Reads into `text` until it holds `wanted` or a bound passes.
bool read_text_until(DuetLink& link, std::string& text, std::string_view wanted) {
  std::array<char, 4096> buffer{};
  for (int i = 0; i < 1000 && text.find(wanted) == std::string::npos; ++i) {
    if (auto count = link.read(buffer)) text.append(buffer.data(), *count);
  }
  return text.find(wanted) != std::string::npos;
}

// A board that reads a request on a kept-alive connection and closes it
// without answering may have run it. A move is then reported as failed,
// never sent again (it would go twice as far); a poll of the object model
// is read again on a new connection.
TEST(DuetLinkTest, ARequestTheBoardMayHaveRunIsSentAgainOnlyWhenItIsARead) {
  vemro::testing::LanguageScope english("en");
  std::atomic<int> moves{0};
  std::atomic<int> state_polls{0};
  BoardServer server([&](const BoardRequest& r) -> std::pair<int, std::string> {
    if (r.line.starts_with("GET /rr_gcode?gcode=G1") && moves++ == 0) return {0, ""};
    if (r.line.starts_with("GET /rr_model?key=state") && state_polls++ == 0) return {0, ""};
    if (r.line.starts_with("GET /rr_reply")) return {200, ""};
    return plain_board(r);
  });
  auto link = DuetLink::connect(address(server), "", 2000ms);
  ASSERT_TRUE(link) << link.error().text;
  std::string output;
  // The first command opens the commands connection; the move goes on it.
  ASSERT_TRUE((*link)->write_all("G91\n"));
  ASSERT_TRUE(read_text_until(**link, output, "ok\r\n")) << output;
  ASSERT_TRUE((*link)->write_all("G1 X10 F500\n"));
  ASSERT_TRUE(read_text_until(**link, output, "error:")) << output;
  EXPECT_NE(output.find("error:Duet board unreachable: connection closed before the HTTP response\r\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(server.matching("/rr_gcode?gcode=G1").size(), 1u);

  // The dropped "state" poll was read again at once: the cycle goes on to
  // "move" without the new login that a failed poll would have caused.
  // Counted up to that "move": the next cycles follow it.
  read_until(**link, [&] { return !server.matching("/rr_model?key=move").empty(); });
  const auto requests = server.requests();
  const auto move = std::ranges::find_if(
      requests, [](const BoardRequest& r) { return r.line.find(" /rr_model?key=move") != std::string::npos; });
  ASSERT_NE(move, requests.end());
  const auto before_move = [&](std::string_view prefix) {
    return std::count_if(requests.begin(), move, [&](const BoardRequest& r) {
      return r.line.find(" " + std::string(prefix)) != std::string::npos;
    });
  };
  EXPECT_EQ(before_move("/rr_model?key=state"), 2);
  EXPECT_EQ(before_move("/rr_connect"), 1);
}

TEST(DuetLinkTest, ExchangeTimeoutsAndHeaders) {
  EXPECT_EQ(duet_http::timeout_for(1'000'000), 15s);
  EXPECT_EQ(duet_http::timeout_for(250'000), 7500ms);
  EXPECT_EQ(duet_http::timeout_for(0), 5s);
  EXPECT_EQ(duet_http::timeout_for(99), 5s);
  DuetRequest get{std::nullopt, "/rr_reply", {}, "GET", 1, DuetRoute::Commands};
  EXPECT_TRUE(duet_http::request_headers(get).empty());
}

}  // namespace
}  // namespace vemro::duet
