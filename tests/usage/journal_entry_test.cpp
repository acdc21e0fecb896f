/*
 * Checks the journal's line format in both directions, and how entries are built when a job starts
 * and ends. minimal() and full() are the shared values: one with the required fields alone, one
 * with the optional ones filled too. The writer is held to exact bytes, while the reader also
 * accepts other shapes of the same data and yields nothing for a line that breaks a rule. The last
 * tests follow a job's outcome through EndReason and end_entry to the recorded reason, wording and
 * code.
 */
#include "usage/journal_entry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "support/language_scope.hpp"

namespace vemro::usage {
namespace {

using vemro::testing::LanguageScope;

// The time is the job number read as milliseconds since 1970: 1717750000123 is 08:46:40.123 UTC on
// 7 June 2024.
JournalEntry minimal() {
  JournalEntry e;
  e.event = JournalEvent::Start;
  e.job = 1717750000123;
  e.time = "2024-06-07T08:46:40.123Z";
  e.file = "plaque.nc";
  e.machine = "/dev/ttyUSB0";
  e.lines = 1200;
  return e;
}

// The detail holds quotes, a tab and the control character 1, and the names hold accents, so that
// escaping and UTF-8 are both tried.
JournalEntry full() {
  JournalEntry e = minimal();
  e.event = JournalEvent::Interrupted;
  e.lines_done = 300;
  e.duration_s = 61.5;
  e.reason = JournalReason::Alarm;
  e.detail = "alarm 1: \"hard\" limit\t\x01";
  e.code = 1;
  e.device = "Atelier é";
  e.estimate_s = 1200;
  e.tools = {{3, "Fraise 6", 1200, 5000.25}};
  e.zones_off = {"Étau", "b"};
  return e;
}

TEST(JournalLine, WritesCompactJsonInKeyOrder) {
  EXPECT_EQ(journal_line(minimal()),
            R"({"event":"start","job":1717750000123,"time":"2024-06-07T08:46:40.123Z","file":"plaque.nc",)"
            R"("machine":"/dev/ttyUSB0","lines":1200})"
            "\n");
  EXPECT_EQ(journal_line(full()),
            R"({"event":"interrupted","job":1717750000123,"time":"2024-06-07T08:46:40.123Z","file":"plaque.nc",)"
            R"("machine":"/dev/ttyUSB0","lines":1200,"lines_done":300,"duration_s":61.5,"reason":"alarm",)"
            R"("detail":"alarm 1: \"hard\" limit\t\u0001","code":1,"device":"Atelier é","estimate_s":1200.0,)"
            R"("tools":[{"number":3,"name":"Fraise 6","cut_time_s":1200.0,"cut_length_mm":5000.25}],)"
            R"("zones_off":["Étau","b"]})"
            "\n");
}

// The final newline separates entries and is taken off before parsing.
TEST(JournalLine, ReadsBackWhatItWrites) {
  for (const auto& e : {minimal(), full()}) {
    std::string line = journal_line(e);
    line.pop_back();
    EXPECT_EQ(parse_journal_line(line), e) << line;
  }
}

// In an array the position names the field: the seventh value is lines_done, the eighth
// duration_s, the twelfth device. The array may stop there, leaving out the estimate, the tools
// and the zones.
TEST(ParseJournalLine, AcceptsArraysNullsUnknownKeysAndTaggedObjects) {
  auto array = parse_journal_line(R"( ["end", 7, "t", "f", "m", 10, 10, null, null, null, null, "D"] )");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->event, JournalEvent::End);
  EXPECT_EQ(array->lines_done, 10u);
  EXPECT_FALSE(array->duration_s);
  EXPECT_EQ(array->device, "D");

  // An enum value may come as an object with its name as the key and null as the value. A null
  // code reads as no code, the unknown new_key is skipped, and a tool may be an array inside an
  // object.
  auto object = parse_journal_line(R"({"event": {"interrupted": null}, "job": 7, "time": "t", "file": "f",
      "machine": "m", "lines": 0, "reason": {"link_lost": null}, "code": null, "new_key": [1],
      "tools": [[1, "a", 2, 3]], "zones_off": []})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->reason, JournalReason::LinkLost);
  EXPECT_FALSE(object->code);
  EXPECT_EQ(object->tools, (std::vector<JobTool>{{1, "a", 2, 3}}));
}

// Parsing gives no entry at all rather than a partial one.
TEST(ParseJournalLine, SkipsLinesThatBreakARule) {
  // The required keys except the event, so that a case built on it is refused for what is put
  // around it.
  constexpr std::string_view kHead = R"("job": 7, "time": "t", "file": "f", "machine": "m", "lines": 5)";
  // Names are matched with their case, so "END" and "Alarm" fail. A null is refused for tools,
  // although it is accepted for code. A tool needs all its fields, and here cut_length_mm is
  // missing. The code has 8 bits, so 256 is one too many. An array of five lacks the line count,
  // and one of sixteen exceeds the fifteen fields.
  const std::string kBad[] = {
      "",
      " \t ",
      "not json",
      R"({"event": "start", "job": 7, "time": "t", "file": "f", "lines": 5})",
      R"({"event": "start", "job": 7, "job": 8, "time": "t", "file": "f", "machine": "m", "lines": 5})",
      std::string(R"({"event": "END", )") + std::string(kHead) + "}",
      std::string(R"({"event": "start", )") + std::string(kHead) + R"(, "reason": "Alarm"})",
      std::string(R"({"event": "start", )") + std::string(kHead) + R"(, "tools": null})",
      std::string(R"({"event": "start", )") + std::string(kHead) +
          R"(, "tools": [{"number": 1, "name": "a", "cut_time_s": 2}]})",
      std::string(R"({"event": "start", )") + std::string(kHead) + R"(, "code": 256})",
      std::string(R"({"event": "start", )") + std::string(kHead) + R"(, "lines_done": -1})",
      std::string(R"({"event": "start", )") + std::string(kHead) + "} x",
      std::string(R"({"event": "start", )") + std::string(kHead),
      R"(["start", 7, "t", "f", "m"])",
      R"(["start", 7, "t", "f", "m", 5, null, null, null, null, null, null, null, [], [], 1])",
      R"(["start", -7, "t", "f", "m", 5])",
  };
  for (const auto& line : kBad) EXPECT_FALSE(parse_journal_line(line)) << line;
}

// An unusable estimate is dropped and the entry is still made, so a bad figure does not cost the
// journal its start line.
TEST(StartEntry, KeepsAnEstimateOnlyWhenAboveZeroAndFinite) {
  struct Case {
    std::optional<double> given;
    std::optional<double> kept;
  };
  // NaN needs a case of its own: every ordering comparison with it is false, so a test for values
  // at or below zero would let it through. Infinity is above zero and must be stopped by the check
  // for finite values.
  const Case kCases[] = {{12.5, 12.5},
                         {std::nullopt, std::nullopt},
                         {0, std::nullopt},
                         {-3, std::nullopt},
                         {std::numeric_limits<double>::infinity(), std::nullopt},
                         {NAN, std::nullopt}};
  for (const auto& c : kCases) {
    // No time is passed in: start_entry works it out from the job number, which is the start in
    // milliseconds since 1970.
    const auto e = start_entry({1717750000123, "plaque.nc", "/dev/ttyUSB0", 1200, "Atelier", c.given, {}, {}});
    EXPECT_EQ(e.estimate_s, c.kept);
    EXPECT_EQ(e.time, "2024-06-07T08:46:40.123Z");
    EXPECT_EQ(e.event, JournalEvent::Start);
    EXPECT_FALSE(e.lines_done);
  }
}

// The completed flag decides, not the reason given: this end carries stopped() and 4 lines done,
// yet the completed entry has no reason and counts all 10 lines. The second figure, 0, is the end
// in milliseconds, written as the first instant of 1970.
TEST(EndEntry, ACompletedJobHasNoReasonAnInterruptedOneAlwaysHasOne) {
  LanguageScope english("en");
  JobEnd end{7, 0, "f", "m", 10, 4, 2.5, "D", true, EndReason::stopped()};
  auto completed = end_entry(end);
  EXPECT_EQ(journal_line(completed),
            R"({"event":"end","job":7,"time":"1970-01-01T00:00:00.000Z","file":"f","machine":"m","lines":10,)"
            R"("lines_done":10,"duration_s":2.5,"device":"D"})"
            "\n");

  // The same end, now not completed, keeps its own count of 4 lines and its reason.
  end.completed = false;
  auto stopped = end_entry(end);
  EXPECT_EQ(stopped.event, JournalEvent::Interrupted);
  EXPECT_EQ(stopped.lines_done, 4u);
  EXPECT_EQ(stopped.reason, JournalReason::Stopped);
  EXPECT_EQ(stopped.detail, "job stop requested");

  // Without a reason, end_entry fills in Unknown and words it in the language in force at that
  // call, as the French check below shows.
  end.reason = std::nullopt;
  EXPECT_EQ(end_entry(end).detail, "unknown cause");
  EXPECT_EQ(end_entry(end).reason, JournalReason::Unknown);
  LanguageScope french("fr");
  EXPECT_EQ(end_entry(end).detail, "cause inconnue");
}

// An EndReason holds its finished text, so the words are fixed when it is made and a later change
// of language does not alter them.
TEST(EndReason, WordsAndCodes) {
  struct Case {
    EndReason reason;
    JournalReason kind;
    std::string_view detail;
    std::optional<std::uint8_t> code;
  };
  {
    LanguageScope english("en");
    // Of the two numbers given to error(), 20 is kept as the code while the line, 37, appears only
    // in the text. The reasons without a controller's number leave the code empty.
    const Case kCases[] = {
        {EndReason::emergency_stop(), JournalReason::EmergencyStop, "STOP requested", {}},
        {EndReason::alarm(1, "Hard limit"), JournalReason::Alarm, "alarm 1: Hard limit", 1},
        {EndReason::error(20, 37, "Unsupported command"), JournalReason::Error,
         "error 20 at line 37: Unsupported command", 20},
        {EndReason::link_lost("Broken pipe"), JournalReason::LinkLost, "connection lost: Broken pipe", {}},
        {EndReason::closed(), JournalReason::Closed, "connection closed during the job", {}},
        {EndReason::board_restarted(), JournalReason::Reset, "the board restarted", {}},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.reason, (EndReason{c.kind, std::string(c.detail), c.code}));
  }
  LanguageScope french("fr");
  // The table must be built after the French scope begins, since making each reason picks its
  // words. reset() and board_restarted() share the kind Reset, so the detail alone tells them
  // apart.
  const Case kCases[] = {
      {EndReason::emergency_stop(), JournalReason::EmergencyStop, "ARRÊT demandé", {}},
      {EndReason::alarm(1, "Fin de course"), JournalReason::Alarm, "alarme 1 : Fin de course", 1},
      {EndReason::error(20, 37, "Commande"), JournalReason::Error, "erreur 20 à la ligne 37 : Commande", 20},
      {EndReason::reset(), JournalReason::Reset, "remise à zéro du contrôleur", {}},
      {EndReason::stopped(), JournalReason::Stopped, "arrêt du job demandé", {}},
      {EndReason::board_restarted(), JournalReason::Reset, "la carte a redémarré", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.reason, (EndReason{c.kind, std::string(c.detail), c.code}));
}

}  // namespace
}  // namespace vemro::usage
