/*
 * Checks the path that received bytes take before the machine acts on them. TelnetFilter takes
 * Telnet commands out of the stream, LineSplitter turns the rest into trimmed lines of valid
 * UTF-8, and the ReceivePath tests drive the whole path through a FakeController. Both stages keep
 * state between calls, so a command or a line may be spread over several reads. Tests that feed
 * one object repeatedly therefore depend on the order of their calls, while the table tests build
 * a fresh object per case.
 */
#include "machine/receive_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/machine_harness.hpp"
#include "machine/telnet.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

// The output starts empty on each call, but the filter is the caller's, so a command left open by
// one call goes on in the next.
std::string filtered(TelnetFilter& filter, std::string_view bytes) {
  std::string out;
  filter.filter(bytes, out);
  return out;
}

TEST(TelnetFilter, RemovesNegotiationAndKeepsData) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  };
  // Inside a sub-negotiation, IAC followed by 0x01 does not close it; IAC SE (0xFF 0xF0) does. A
  // doubled IAC yields no byte at all, not a literal 0xFF.
  const Case cases[] = {
      {"will echo", "o\xFF\xFB\x01k\n", "ok\n"},
      {"do, wont, dont", "\xFF\xFD\x03\xFF\xFC\x01\xFF\xFE\x22ok", "ok"},
      {"sub-negotiation", "a\xFF\xFA\x18\x01\xFF\xF0z", "az"},
      {"IAC inside a sub-negotiation", "a\xFF\xFA\x18\xFF\x01\xFF\xF0z", "az"},
      {"IAC IAC", "a\xFF\xFFz", "az"},
      {"stray command", "a\xFF\xF1z", "az"},
  };
  for (const auto& c : cases) {
    TelnetFilter filter;
    EXPECT_EQ(filtered(filter, c.in), c.out) << c.name;
    // The text alone could match while the filter still waited for the rest of a command, and the
    // next read would then lose bytes.
    EXPECT_EQ(filter.state(), TelnetFilter::State::Data) << c.name;
  }
}

TEST(TelnetFilter, CarriesItsStateAcrossReads) {
  TelnetFilter filter;
  // The cuts fall after IAC, after the verb, inside a sub-negotiation and between its closing IAC
  // and SE.
  EXPECT_EQ(filtered(filter, "o\xFF"), "o");
  EXPECT_EQ(filtered(filter, "\xFB"), "");
  EXPECT_EQ(filtered(filter, "\x01k"), "k");
  EXPECT_EQ(filtered(filter, "\xFF\xFA\x18"), "");
  EXPECT_EQ(filtered(filter, "\x01\xFF"), "");
  EXPECT_EQ(filtered(filter, "\xF0ok"), "ok");
}

// Boot noise of a serial board that happens to hold IAC SB must not swallow
// the replies after it.
TEST(TelnetFilter, ASubNegotiationEndsAtALineFeedOrAfter64Bytes) {
  TelnetFilter filter;
  // The line feed that ends the sub-negotiation is itself passed on, so the splitter still sees
  // the end of the noisy line.
  EXPECT_EQ(filtered(filter, "\xFF\xFA\x13garbage\nok\n"), "\nok\n");

  std::string noise = "\xFF\xFA";
  // The count starts after IAC SB: 63 bytes here plus the "y" make 64, and the filter is back to
  // data for "ok".
  noise.append(63, 'x');
  EXPECT_EQ(filtered(filter, noise + "y"), "");  // the 64th byte still belongs to it
  EXPECT_EQ(filtered(filter, "ok"), "ok");
}

// Copies each line into a string of its own. The overflow count is added to, not reset, so it can
// run across several calls; null ignores overflows.
std::vector<std::string> lines_of(LineSplitter& splitter, std::string_view bytes, int* overflows = nullptr) {
  std::vector<std::string> lines;
  splitter.split(
      bytes, [&](std::string_view line) { lines.emplace_back(line); },
      [&] {
        if (overflows) ++*overflows;
      });
  return lines;
}

TEST(LineSplitter, SplitsTrimsAndWaitsForTheLineFeed) {
  LineSplitter splitter;
  // Lines that are blank after trimming are not delivered, and "err" stays in the buffer, hence
  // the 3 bytes below.
  EXPECT_EQ(lines_of(splitter, "ok\r\n  ok \n\n   \r\n\t\nerr"), (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(splitter.buffered(), 3u);
  EXPECT_EQ(lines_of(splitter, "or:2"), std::vector<std::string>{});
  EXPECT_EQ(lines_of(splitter, "0\r"), std::vector<std::string>{});
  EXPECT_EQ(lines_of(splitter, "\n<Idle>\n"), (std::vector<std::string>{"error:20", "<Idle>"}));
  EXPECT_EQ(splitter.buffered(), 0u);
  // Unicode white space is trimmed too (no-break space).
  EXPECT_EQ(lines_of(splitter, "\xC2\xA0ok\xC2\xA0\n"), std::vector<std::string>{"ok"});
}

TEST(LineSplitter, ReplacesInvalidUtf8) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // EF BF BD is U+FFFD, the replacement character. E2 82 is a sound start of a sequence and
  // becomes one replacement, whereas C0 80 and ED A0 80 can begin none, so their bytes are
  // replaced one by one.
  const Case cases[] = {
      {"caf\xC3\xA9\n", "caf\xC3\xA9"},                                // valid
      {"a\xFFz\n", "a\xEF\xBF\xBDz"},                                  // invalid byte
      {"a\xE2\x82z\n", "a\xEF\xBF\xBDz"},                              // truncated: one replacement
      {"a\xC0\x80z\n", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},                  // overlong: each byte
      {"a\xED\xA0\x80z\n", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},  // surrogate
      {"\xF0\x9F\x98\x80\n", "\xF0\x9F\x98\x80"},                      // four bytes
  };
  for (const auto& c : cases) {
    LineSplitter splitter;
    EXPECT_EQ(lines_of(splitter, c.in), std::vector<std::string>{std::string(c.out)}) << escaped(c.in);
  }
}

// A peer that never ends its line must not grow the buffer without limit.
TEST(LineSplitter, CutsALineAt64KiB) {
  LineSplitter splitter;
  int overflows = 0;
  // The second chunk crosses the limit (80 KiB) and the third lies wholly beyond it, yet the
  // overflow is reported once for the line.
  const std::string chunk(40 * 1024, 'a');
  EXPECT_TRUE(lines_of(splitter, chunk, &overflows).empty());
  EXPECT_TRUE(lines_of(splitter, chunk, &overflows).empty());
  EXPECT_TRUE(lines_of(splitter, chunk, &overflows).empty());
  EXPECT_EQ(overflows, 1);
  EXPECT_EQ(splitter.buffered(), LineSplitter::kMaxLine);
  // "bbb" still belongs to the overlong line and is dropped; the line feed delivers the 64 KiB
  // kept and lets "ok" start afresh.
  const auto lines = lines_of(splitter, "bbb\nok\n", &overflows);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(LineSplitter::kMaxLine, 'a'));
  EXPECT_EQ(lines[1], "ok");
  EXPECT_EQ(overflows, 1);

  // A line of exactly 64 KiB is whole; one in a single read is cut too.
  EXPECT_EQ(lines_of(splitter, std::string(LineSplitter::kMaxLine, 'c') + "\n", &overflows).front().size(),
            LineSplitter::kMaxLine);
  EXPECT_EQ(overflows, 1);
  EXPECT_EQ(lines_of(splitter, std::string(LineSplitter::kMaxLine + 1, 'c') + "\n", &overflows).front().size(),
            LineSplitter::kMaxLine);
  EXPECT_EQ(overflows, 2);
}

TEST(ReceivePath, MachineSeesLinesWithoutNegotiation) {
  FakeController c;
  // The second negotiation sits in the middle of the message, so the text joins up only if
  // filtering comes before splitting.
  c.run({
      feed(0, "\xFF\xFB\x01[MSG:Caution\xFF\xFA\x18\x01\xFF\xF0: Unlocked]\r\n"),
      notice(kNoticeInfo, "controller message: Caution: Unlocked"),
      raised(event::ControllerMessage{"Caution: Unlocked"}),
      feed(10, "[MSG:Pgm"),
      no_notices(),
      feed(20, " End]\n"),
      notice(kNoticeInfo, "controller message: Pgm End"),
  });
}

TEST(ReceivePath, WarnsOnceForAnOverlongLineInBothLanguages) {
  FakeController c;
  // At 70 KiB, one flood is enough to pass the limit. The second continues the same line and adds
  // no warning; the third starts a new line after the line feed, so it warns again, in the
  // language set by then.
  const std::string flood(70 * 1024, 'x');
  c.run({
      feed(0, flood),
      notice(kNoticeWarning, "received line longer than 64 KiB: the excess was dropped"),
      feed(1, flood),
      no_notices(),
      // The line is one console entry, its first KiB kept; the next line
      // is read whole.
      feed(2, "\n[MSG:next]\n"),
      notice(kNoticeReceived, std::string(NoticeRing::kMaxText, 'x') + "…"),
      notice(kNoticeInfo, "controller message: next"),
      no_notices(),
      act([](Machine&) { i18n::set_language("fr"); }),
      feed(3, flood),
      notice(kNoticeWarning, "ligne reçue de plus de 64 Kio : l'excédent est ignoré"),
  });
}

}  // namespace
}  // namespace vemro::machine
