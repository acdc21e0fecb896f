/*
 * Checks how the text a board sends is sorted into Grbl, a named banner or silence, first with
 * classify on plain strings, then with identify_port over a pseudo-terminal. There a FakeMachine
 * plays the board on its own thread while identify_on runs and times the port's side on the test's
 * thread. What the machine received shows how far the probing went before the answer. The last two
 * tests cover a port lost during the run and one that cannot open.
 */
#include "link/identification.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/language_scope.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/temp_folder.hpp"

namespace vemro::identify {
namespace {

using link::Identification;
using namespace std::chrono_literals;

}  // namespace
}  // namespace vemro::identify

namespace vemro::link {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in Identification's own
// namespace, outside the unnamed one.
void PrintTo(const Identification& id, std::ostream* out) {
  // Indexed by the kind's value: the order has to follow the enumerators.
  constexpr const char* kKinds[] = {"Grbl", "Banner", "Silent"};
  *out << kKinds[id.kind] << (id.kind == Identification::Banner ? " \"" + id.banner + "\"" : "");
}
}  // namespace vemro::link

namespace vemro::identify {
namespace {

TEST(Classify, DecidesFromGrblMarkersReportsAndCompleteLines) {
  struct Case {
    std::string text;
    // True when no more text will come. With false, an expected nullopt means undecided so far;
    // with true, that nothing was recognised.
    bool final;
    std::optional<Identification> expected;
  };
  // 108 characters before the line end, of which the name keeps 80. In the RepRap case below, 11
  // characters (13 bytes) come before the y's, so 69 of the 80 y's fit.
  const std::string long_line = "Klipper " + std::string(100, 'x') + "\n";
  const Case cases[] = {
      {"\r\nGrbl 1.1h ['$' for help]", false, Identification::grbl()},  // no line end needed
      {"[VER:1.1h.20190825:]", false, Identification::grbl()},
      {"<Idle|MPos:0.000,0.000,0.000|FS:0,0>", false, Identification::grbl()},
      {"noise<Idle,MPos:0.000,0.000,0.000>", false, Identification::grbl()},
      {"<Alarm:1|MPos", false, Identification::grbl()},
      {"<Idler|x>\n", false, std::nullopt},
      {"<Idle", true, std::nullopt},  // a state word with nothing after it
      {"start\n", false, Identification::named("start")},
      {"start\necho: External Reset\n", false, Identification::named("start")},
      {"  \r\nok\r\nFIRMWARE_NAME:Marlin 2.1\r\n", false, Identification::named("FIRMWARE_NAME:Marlin 2.1")},
      {"Klipper host", false, std::nullopt},  // not a complete line yet
      {"Klipper host", true, std::nullopt},   // nor at the end
      {"ok\n", false, std::nullopt},
      {"ok\n", true, std::nullopt},  // 2 letters name nothing: silent
      {"ok\nSmoothie\nok\n", false, std::nullopt},
      {"ok\nSmoothie\nok\n", true, Identification::named("Smoothie")},
      {"\xE9\xE9\xE9 1\n", true, std::nullopt},  // replacement characters are no letters
      {long_line, false, Identification::named(long_line.substr(0, 80))},
      {"RepRap \xC3\xA9t\xC3\xA9 " + std::string(80, 'y') + "\n", false,
       Identification::named("RepRap \xC3\xA9t\xC3\xA9 " + std::string(69, 'y'))},  // 80 characters, not bytes
  };
  for (const auto& c : cases) {
    // The text as the port would give it: invalid bytes already replaced.
    EXPECT_EQ(classify(c.text, c.final), c.expected) << c.text;
  }
}

// The machine's side of a pseudo-terminal, run by its own thread: it may
// greet when the port opens, and answers what it receives.
class FakeMachine {
 public:
  using Answer = std::function<std::string(std::string_view received)>;

  // The thread starts in the body, once all members exist. A null answer makes a machine that only
  // greets and listens; an empty read leads back to the stop check.
  FakeMachine(std::string greeting, Answer answer) {
    thread_ = std::jthread([this, greeting = std::move(greeting), answer = std::move(answer)](std::stop_token stop) {
      if (!greeting.empty()) pty_.write(greeting);
      while (!stop.stop_requested()) {
        const std::string got = pty_.read(5);
        if (got.empty()) continue;
        std::lock_guard lock(mutex_);
        // Recorded before the answer goes out, so a test that has seen the answer finds the bytes
        // that caused it in received().
        received_ += got;
        if (answer) pty_.write(answer(got));
      }
    });
  }
  // Assigning an empty jthread requests the stop and joins, while the members the thread uses are
  // still alive.
  ~FakeMachine() { thread_ = {}; }

  const std::string& path() const { return pty_.path(); }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  testing::PseudoTerminal pty_;
  std::mutex mutex_;
  std::string received_;
  std::jthread thread_;  // last: stops before the terminal goes
};

struct Run {
  platform::IoResult<Identification> result;
  std::chrono::milliseconds took;
};

Run identify_on(const std::string& path, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  auto result = identify_port(path, 115200, true, false, timeout);
  return {std::move(result),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// The empty received() proves that no probe was sent, and the time that the timeout was not waited
// out.
TEST(IdentifyPort, AGreetingDecidesBeforeAnythingIsWritten) {
  FakeMachine machine("Grbl 1.1h ['$' for help]\r\n", nullptr);
  const auto run = identify_on(machine.path(), 1s);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
  EXPECT_EQ(*run.result, Identification::grbl());
  EXPECT_LT(run.took, 1s);
  EXPECT_EQ(machine.received(), "");
}

TEST(IdentifyPort, ProbesAQuietBoardAndTellsWhatAnswers) {
  struct Case {
    std::string greeting;
    FakeMachine::Answer answer;
    Identification expected;
    std::string_view received;
  };
  // The received text tells the step that decided. A board answering "?" gets nothing more; one
  // that ignores it also gets "$I" between line ends; a telling greeting leaves both unsent.
  const Case cases[] = {
      {"", [](std::string_view got) { return got == "?" ? "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n" : ""; },
       Identification::grbl(), "?"},
      {"",
       [](std::string_view got) { return got.find("$I") != std::string_view::npos ? "[VER:1.1h.20190825:]\r\n" : ""; },
       Identification::grbl(), "?\r\n$I\r\n"},
      {"start\n", nullptr, Identification::named("start"), ""},
  };
  for (const auto& c : cases) {
    FakeMachine machine(c.greeting, c.answer);
    const auto run = identify_on(machine.path(), 150ms);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
    EXPECT_EQ(*run.result, c.expected) << c.received;
    EXPECT_EQ(machine.received(), c.received);
  }
}

// "ok" names nothing, so the run goes through both probes and still ends in a result, not an
// error. With 250 ms per wait it has to take at least 1000 ms and less than 2000 ms.
TEST(IdentifyPort, NothingThatTellsIsSilentAfterFourTimeOuts) {
  constexpr auto kTimeout = 250ms;
  FakeMachine machine("ok\n", nullptr);
  const auto run = identify_on(machine.path(), kTimeout);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
  EXPECT_EQ(*run.result, Identification::silent());
  EXPECT_GE(run.took, 4 * kTimeout);
  EXPECT_LT(run.took, 4 * kTimeout + 1s);
  EXPECT_EQ(machine.received(), "?\r\n$I\r\n");
}

TEST(IdentifyPort, APortThatGoesEndsTheRunWithItsFailure) {
  std::optional<testing::PseudoTerminal> pty(std::in_place);
  ASSERT_TRUE(pty->ok());
  const std::string path = pty->path();
  // Closing from a second thread is needed because identify_on blocks this one until the run ends.
  std::jthread unplug([&] {
    // The probe shows that the port is open and listening.
    if (pty->read_exactly(1, 5000) == "?") pty->close_machine_side();
  });
  const auto run = identify_on(path, 100ms);
  unplug.join();
  ASSERT_FALSE(run.result.has_value());
  // A timeout here would mean that the lost port was taken for a quiet board.
  EXPECT_NE(run.result.error().kind, platform::IoKind::TimedOut);
}

TEST(IdentifyPort, APortThatCannotOpenGetsTheTextForPeople) {
  testing::TempFolder folder;
  const std::string missing = (folder.path() / "ttyUSB9").string();
  struct Case {
    std::string_view language;
    std::string text;
  };
  const Case cases[] = {
      {"en", "port " + missing +
                 " not found: check that the machine is plugged in and switched on; a driver may be needed for "
                 "CH340 or CP2102 USB chips"},
      {"fr", "port " + missing +
                 " introuvable : vérifiez que la machine est branchée et allumée ; avec une puce USB CH340 ou "
                 "CP2102, un pilote peut être nécessaire"},
  };
  for (const auto& c : cases) {
    // The call has to run inside the scope, as the expected text depends on the language.
    vemro::testing::LanguageScope scope(c.language);
    const auto result = identify_port(missing, 115200, true, false, 100ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, platform::IoKind::NotFound);
    EXPECT_EQ(result.error().text, c.text);
  }
}

}  // namespace
}  // namespace vemro::identify
