/*
 * Checks the Duet bridge's session: login, polling, session keys, recovery from a lost session and
 * reply fetching. In the scripted tests BridgeHarness plays the board: a request is taken from the
 * bridge, answered or failed, and the clock advanced before the next requests and the output are
 * checked. Where only one reply or request matters, a DuetBridge is used directly, and its state
 * carries from one call to the next.
 */
#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "duet/duet_bridge.hpp"
#include "support/language_scope.hpp"

namespace vemro::duet {
namespace {

using testing::BridgeHarness;

TEST(DuetSessionTest, PollScheduleAfterLogin) {
  BridgeHarness h;
  auto& first = h.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path, "/rr_model?key=boards&flags=d99vn");
  EXPECT_EQ(first[0].id, 1u);
  EXPECT_EQ(first[0].route, DuetRoute::Status);
  h.poll("boards", "[]");
  EXPECT_FALSE(h.has("/rr_model"));  // the first cycle starts at 250 ms
  // Both sides of the limit are checked: nothing at 249 ms, the cycle at 250 ms. The same pair is
  // repeated after the five answers.
  h.advance(249);
  EXPECT_FALSE(h.has("/rr_model"));
  h.advance(1);
  h.poll("state", testing::state_result("idle"));
  h.poll("move", testing::kMoveResult);
  h.poll("job", "{}");
  h.poll("spindles", "[]");
  h.poll("seqs", "{}");
  h.advance(249);
  EXPECT_FALSE(h.has("/rr_model"));
  h.advance(1);
  EXPECT_TRUE(h.has("/rr_model?key=state"));
  EXPECT_EQ(h.output(), "Grbl 1.1 [RepRapFirmware 3 (Duet)]\r\n");
}

TEST(DuetSessionTest, ConnectAnswers) {
  struct Case {
    std::string_view body;
    std::string_view error;  // empty: accepted
  };
  // Columns count from 1 and mark where reading stopped: 16 is the closing brace, where `err` can
  // no longer come; 14 ends the second `err` key; 10 ends the string "0". The array form is read
  // by position, so its fourth value, 42, is the session key.
  const Case cases[] = {
      {R"({"err":0,"sessionTimeout":8000,"boardType":"duet3","sessionKey":42,"apiLevel":1})", ""},
      {R"({"err":1})", "Duet board password rejected"},
      {R"({"err":2})", "the Duet board accepts no more connections (too many open sessions)"},
      {R"({"err":7})", "the Duet board rejected the request (code 7)"},
      {R"({"sessionKey":5})", "unreadable response from the Duet board: missing field `err` at line 1 column 16"},
      {R"({"err":0,"err":0})", "unreadable response from the Duet board: duplicate field `err` at line 1 column 14"},
      {R"([0,8000,"duet3",42])", ""},
      {R"({"err":"0"})",
       "unreadable response from the Duet board: invalid type: string \"0\", expected i64 at line 1 column 10"},
  };
  vemro::testing::LanguageScope english("en");
  for (const Case& c : cases) {
    DuetBridge bridge("");
    auto result = bridge.accept_connect_reply(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.body;
      // Shared by all accepted cases, so a new one must also carry key 42 and board type duet3.
      EXPECT_EQ(bridge.session_key(), 42u) << c.body;
      EXPECT_EQ(bridge.greeting(), "Grbl 1.1 [RepRapFirmware 3 (duet3)]");
    } else {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error().text(), c.error) << c.body;
    }
  }
  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ((DuetError{DuetError::PasswordRejected, {}, 0}).text(), "mot de passe de la carte Duet refusé");
}

TEST(DuetSessionTest, RequestsCarryTheKeyAndEncodeTheirValues) {
  DuetBridge bridge("a b&c");
  EXPECT_EQ(bridge.connect_request("2026-01-01T00:00:00").path,
            "/rr_connect?password=a%20b%26c&sessionKey=yes&time=2026-01-01T00%3A00%3A00");
  EXPECT_EQ(bridge.connect_request("").path, "/rr_connect?password=a%20b%26c&sessionKey=yes");
  // A null key still counts as a login; requests then carry no key.
  ASSERT_TRUE(bridge.accept_connect_reply(R"({"err":0,"sessionKey":null})"));
  EXPECT_FALSE(bridge.gcode_request("G0").session_key);
  ASSERT_TRUE(bridge.accept_connect_reply(R"({"err":0,"sessionKey":9})"));
  EXPECT_EQ(bridge.gcode_request("M112\nM999").path, "/rr_gcode?gcode=M112%0AM999");
  EXPECT_EQ(bridge.gcode_request("G0").session_key, 9u);
  // Only the last part of the Windows path is kept, and è becomes a single underscore though UTF-8
  // gives it two bytes. The quotes, colon and slashes are percent-encoded.
  EXPECT_EQ(bridge.start_file_request("C:\\jobs\\pièce 1.nc").path,
            "/rr_gcode?gcode=M32%20%220%3A%2Fgcodes%2Fpi_ce%201.nc%22");
  // Building this request also ends the session in the bridge: the request keeps key 9, the bridge
  // forgets it.
  const DuetRequest goodbye = bridge.disconnect_request();
  EXPECT_EQ(goodbye.path, "/rr_disconnect");
  EXPECT_EQ(goodbye.session_key, 9u);
  EXPECT_FALSE(bridge.session_key());
}

TEST(DuetSessionTest, BoardFileNames) {
  EXPECT_EQ(duet_bridge::board_file_name("C:\\jobs\\pièce 1.nc"), "pi_ce 1.nc");
  EXPECT_EQ(duet_bridge::board_file_name("dir/"), "vemro.gcode");
  EXPECT_EQ(duet_bridge::board_file_name("   "), "vemro.gcode");
  EXPECT_EQ(duet_bridge::board_file_name("a+b"), "a_b");
  const std::string now = duet_bridge::utc_now_text();
  // Date and time to the second, as in 2026-01-01T00:00:00: ten characters of date, the T at index
  // 10, then eight of time.
  EXPECT_EQ(now.size(), 19u);
  EXPECT_EQ(now[10], 'T');
}

TEST(DuetSessionTest, LostSessionLogsInAgain) {
  BridgeHarness h;
  h.greet();
  h.now = 5000;
  h.bridge.write("G0 X1\n", h.now);
  // Status 401 drops the session but not the command, which is sent again after the new login.
  h.answer(h.next("/rr_gcode"), 401, "");
  EXPECT_FALSE(h.bridge.connected());
  const DuetRequest login = h.next("/rr_connect");
  EXPECT_EQ(login.route, DuetRoute::Commands);
  h.fail(login, "refused");
  // A failed login is tried again after 1500 ms, not at once.
  h.advance(1499);
  EXPECT_FALSE(h.has("/rr_connect"));
  h.advance(1);
  h.answer(h.next("/rr_connect"), 200, R"({"err":0,"sessionKey":77})");
  EXPECT_TRUE(h.bridge.connected());
  // The refused command goes again, with the new key, after "boards".
  const DuetRequest again = h.next("/rr_gcode?gcode=G0%20X1");
  EXPECT_EQ(again.session_key, 77u);
}

TEST(DuetSessionTest, ReplySequenceStartsFromTheFirstValue) {
  BridgeHarness h;
  h.greet();  // seqs.reply 0: the starting point
  h.output();
  h.cycle("idle", R"({"file":null})", R"({"reply":0})");
  h.advance(1);
  EXPECT_FALSE(h.has("/rr_reply"));
  // The number jumps from 0 to 4, yet one fetch follows: a change triggers it, not the size of the
  // step.
  h.cycle("idle", R"({"file":null})", R"({"reply":4})");
  h.advance(1);
  h.answer(h.next("/rr_reply"), 200, "Warning: hot\n");
  EXPECT_EQ(h.output(), "[MSG:Warning: hot]\r\n");
  h.advance(1);
  EXPECT_FALSE(h.has("/rr_reply"));
}

}  // namespace
}  // namespace vemro::duet
