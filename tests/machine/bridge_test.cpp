/*
 * Runs a Machine whose GRBL text passes through a FakeBridge on its way to the board and back. On
 * a flush the machine hands its lines to translate_outgoing, then collects the board's text with
 * take_output; bytes from the board enter through feed_reply. Both directions, and tick, can leave
 * GRBL replies for take_replies, which the machine handles as if a controller had sent them. The
 * call log and the count of translators live in Board, outside the fake, so the tests can still
 * read them after a translator is replaced.
 */
#include "machine/bridge.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

// A translator for a make-believe board that wants every line prefixed with
// "B ". It answers '$' lines itself with "ok", turns the board's "done"
// into "ok", and keeps a log of the calls it receives.
class FakeBridge : public Bridge {
 public:
  explicit FakeBridge(std::vector<std::string>& log) : log_(log) {}

  void translate_outgoing(std::string_view grbl, std::uint64_t now_ms) override {
    log_.push_back(fmt::format("out@{} {}", now_ms, escaped(grbl)));
    std::size_t start = 0;
    // A '?' is a single byte with no newline after it, so it is taken on its own before the text
    // is cut into lines.
    while (start < grbl.size()) {
      if (grbl[start] == '?') {
        replies_ += "<Idle|MPos:1,2,3|WCO:0,0,0>\n";
        ++start;
        continue;
      }
      const std::size_t end = grbl.find('\n', start);
      // Without a final newline, end is npos and the length is far too large; substr cuts it at
      // the end of the text, and the step below then ends the loop.
      const std::string_view line = grbl.substr(start, end - start);
      if (line.starts_with('$')) {
        replies_ += "ok\n";
      } else {
        board_ += fmt::format("B {}\n", line);
      }
      start = end == std::string_view::npos ? grbl.size() : end + 1;
    }
  }

  void feed_reply(std::string_view bytes, std::uint64_t now_ms) override {
    log_.push_back(fmt::format("in@{} {}", now_ms, escaped(bytes)));
    // One chunk gives at most one ok, however many times it says done, and a word split over two
    // chunks is not recognised.
    if (bytes.find("done") != std::string_view::npos) replies_ += "ok\n";
    if (bytes.find("hello") != std::string_view::npos) replies_ += "Grbl 1.1h [Fake 1.0]\n";
  }

  void tick(std::uint64_t now_ms) override {
    log_.push_back(fmt::format("tick@{}", now_ms));
    if (now_ms >= 10000) replies_ += "[MSG:board hot]\n";
  }

  std::string take_output() override {
    log_.push_back("take_output");
    // The exchange empties the buffer, so text is handed over once and a later flush cannot send
    // it again.
    return std::exchange(board_, {});
  }

  std::string take_replies() override { return std::exchange(replies_, {}); }

 private:
  std::vector<std::string>& log_;
  std::string replies_;
  std::string board_;
};

struct Board {
  std::vector<std::string> log;
  int made = 0;
  BridgeFactory factory() {
    // The function keeps a pointer to this Board, which must outlive the machine using it. A null
    // result means no translation is needed, and made does not count it.
    return [this](FirmwareFamily family) -> std::unique_ptr<Bridge> {
      if (family == FirmwareFamily::Grbl || family == FirmwareFamily::Duet) return nullptr;
      ++made;
      return std::make_unique<FakeBridge>(log);
    };
  }
};

MachineOptions marlin() {
  MachineOptions options;
  options.firmware_family = FirmwareFamily::Marlin;
  return options;
}

TEST(BridgeSeam, TranslatesBothWaysInTheFixedOrder) {
  Board board;
  FakeController c(marlin(), board.factory());
  c.run({
      open_at(0),
      // '?' is answered by the translator at once, within the flush.
      sent(""),
      act([&](Machine& m) {
        EXPECT_EQ(m.status().machine_position, (Axes{1, 2, 3}));
        core_of(m).queue_line("G0 X5", LineKind::Command);
      }),
      sent("B G0 X5\n"),
      feed(50, "hello\n"),
      notice(kNoticeSent, "G0 X5"),
      notice(kNoticeInfo, "Fake 1.0"),
      // The board greets again with the move unanswered: it restarted.
      notice(kNoticeWarning, "the controller restarted: it did not run “G0 X5”"),
      raised(event::ControllerGreeted{"Grbl 1.1h [Fake 1.0]", ControllerKind::Marlin}),
      tick(10000),
      notice(kNoticeWarning, "the controller no longer responds (silent link)"),
      notice(kNoticeInfo, "controller message: board hot"),
      raised(event::LinkSilent{}),
      raised(event::ControllerMessage{"board hot"}),
  });
  // Neither the feed nor the tick is followed by take_output here: board text is collected on a
  // flush. Calls to take_replies are not logged.
  EXPECT_EQ(board.log, (std::vector<std::string>{
                           "out@0 ?", "take_output",         // first flush
                           "out@0 G0 X5\\n", "take_output",  // second flush
                           "in@50 hello\\n",                 // feed
                           "tick@10000",                     // tick
                       }));
}

TEST(BridgeSeam, ImmediateRepliesAreDispatchedWithinAtMost16Passes) {
  Board board;
  FakeController c(marlin(), board.factory());
  c.run({act([](Machine& m) {
    for (int i = 0; i < 20; ++i) core_of(m).queue_line("$I", LineKind::Query);
  })});
  // One line at a time for a translated board; each "ok" lets the next go.
  c.machine().flush_output();
  EXPECT_EQ(std::count_if(board.log.begin(), board.log.end(),
                          [](const std::string& entry) { return entry.starts_with("out@"); }),
            16);
  // Of the 20 lines, 16 went through the translator. The last ok released a 17th from the pending
  // list, but it waits for the next flush, which leaves 3.
  EXPECT_EQ(c.machine().pending().size(), 3u);
  c.machine().flush_output();
  EXPECT_TRUE(c.machine().pending().empty());
  EXPECT_TRUE(c.machine().in_flight().empty());
}

TEST(BridgeSeam, BoardRepliesRetireLinesOneAtATime) {
  Board board;
  FakeController c(marlin(), board.factory());
  c.run({
      act([](Machine& m) {
        // The fake gives no reply of its own to a G0 line, so the second stays queued until the
        // board's done becomes an ok.
        core_of(m).queue_line("G0 X1", LineKind::Command);
        core_of(m).queue_line("G0 X2", LineKind::Command);
      }),
      sent("B G0 X1\n"),
      nothing_sent(),
      feed(10, "done\n"),
      sent("B G0 X2\n"),
  });
}

TEST(BridgeSeam, ChangingOptionsKeepsTheTranslatorUnlessTheFamilyChanges) {
  Board board;
  Machine machine(marlin(), board.factory());
  EXPECT_EQ(board.made, 1);
  MachineOptions verbose = marlin();
  verbose.verbose = true;
  machine.set_options(verbose);
  EXPECT_EQ(board.made, 1);
  // The default options name a family that gets no translator, so the old one is dropped.
  machine.set_options({});
  EXPECT_FALSE(machine.has_bridge());
  MachineOptions smoothie;
  smoothie.firmware_family = FirmwareFamily::Smoothieware;
  machine.set_options(smoothie);
  // One for Marlin and one for Smoothieware; the verbose change and the default options added
  // none.
  EXPECT_EQ(board.made, 2);
  EXPECT_TRUE(machine.has_bridge());
  EXPECT_EQ(machine.controller_kind(), ControllerKind::Smoothieware);
}

}  // namespace
}  // namespace vemro::machine
