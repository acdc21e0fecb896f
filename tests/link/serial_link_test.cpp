/*
 * Checks the opening of a serial port and the traffic on it. open_serial gives either a link or
 * the error met, and port_open_error then rewords such an error for the user, with the port's name
 * in it. The rewording is tested from a table; the opening is tried on an ordinary file and on a
 * pseudo-terminal, whose other end plays the machine. No real port is needed.
 */
#include "link/serial_link.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

#include "support/language_scope.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/temp_folder.hpp"

namespace vemro::transport {
namespace {

using platform::IoError;
using platform::IoKind;
using Clock = std::chrono::steady_clock;

// Both the kind and the text can choose the wording, and the text matches in any case: "Port In
// Use" of kind Other reads as busy. An error that matches nothing, such as "Input/output error",
// keeps its own text.
TEST(PortOpenError, RewordsTheUsualFailuresAndKeepsTheirKind) {
  vemro::testing::LanguageScope english("en");
  const std::string busy =
      "port COM4 is already used by another program (other CNC software, serial terminal, another Vemro "
      "window…): close it, then reconnect";
  const std::string missing =
      "port COM4 not found: check that the machine is plugged in and switched on; a driver may be needed for CH340 "
      "or CP2102 USB chips";
  const std::string denied = "access to port COM4 denied by the system";
  // The error's parts, its text as a view: a table of errors that own their
  // texts makes GCC 12 warn of texts "maybe used uninitialized".
  struct Case {
    IoKind kind;
    std::string_view error;
    std::string_view text;
  };
  const Case cases[] = {
      {IoKind::Other, "Device or resource busy", busy},
      {IoKind::PermissionDenied, "Port opened in EXCLUSIVE mode", busy},  // before "denied"
      {IoKind::Other, "Port In Use", busy},
      {IoKind::NotFound, "The system cannot find the file specified.", missing},
      {IoKind::Other, "No such file or directory", missing},
      {IoKind::Other, "Device NOT FOUND", missing},
      {IoKind::PermissionDenied, "Access is denied.", denied},
      {IoKind::Other, "Permission denied", denied},
      {IoKind::InvalidInput, "not a terminal device",
       "COM4 is not a serial port: choose the machine's port in its "
       "settings"},
      {IoKind::InvalidInput, "Invalid argument", "Invalid argument"},
      {IoKind::Other, "Input/output error", "Input/output error"},
  };
  for (const auto& c : cases) {
    const IoError reworded = port_open_error("COM4", IoError{c.kind, std::string(c.error)});
    EXPECT_EQ(reworded.text, c.text) << c.error;
    // The kind stays as reported even when the text chose the wording: "No such file or directory"
    // reads as a missing port but remains Other.
    EXPECT_EQ(reworded.kind, c.kind) << c.error;
  }

  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(port_open_error("COM4", {IoKind::Other, "busy"}).text,
            "le port COM4 est déjà utilisé par un autre logiciel (autre logiciel de CNC, terminal série, autre "
            "fenêtre de Vemro…) : fermez-le, puis reconnectez");
  // "x" matches no known text, so the kind alone must lead to this wording.
  EXPECT_EQ(port_open_error("COM4", {IoKind::PermissionDenied, "x"}).text, "accès au port COM4 refusé par le système");
}

TEST(SerialLink, OpensOnlyTerminals) {
  testing::TempFolder folder;
  // Named like a USB adapter, yet an ordinary file: the name must not be enough to open it.
  const auto file = folder.path() / "ttyUSB0";
  { std::ofstream(file) << ""; }
  const auto link = open_serial(file.string(), 115200, true, false);
  ASSERT_FALSE(link.has_value());
  // Setting the language after the opening is enough, as port_open_error does the wording.
  vemro::testing::LanguageScope english("en");
  EXPECT_EQ(port_open_error(file.string(), link.error()).text,
            file.string() + " is not a serial port: choose the machine's port in its settings");
}

// The three steps share one link and their order matters: the stalled write leaves the terminal
// full of unread bytes, so it comes last.
TEST(SerialLink, QuietReadGivesNothingAndAStalledWriteEndsAtTwoSeconds) {
  testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  auto link = open_serial(pty.path(), 115200, false, true);
  ASSERT_TRUE(link.has_value()) << link.error().text;

  std::array<char, 64> buffer{};
  auto start = Clock::now();
  const auto quiet = link->read(buffer);
  ASSERT_TRUE(quiet.has_value()) << quiet.error().text;
  // Silence is a success of zero bytes, not an error, so a caller can keep polling.
  EXPECT_EQ(*quiet, 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

  ASSERT_TRUE(link->write_all("$$\n").has_value());
  // Exactly three bytes must arrive: a terminal that still processed its output could turn "\n"
  // into "\r\n".
  EXPECT_EQ(pty.read_exactly(3, 1000), "$$\n");
  ASSERT_TRUE(pty.write("ok\r\n"));
  std::string got;
  // A read may return nothing or only part of the reply, so the pieces are joined until its four
  // bytes are there; the 200 turns keep a missing reply from looping forever.
  for (int turn = 0; turn < 200 && got.size() < 4; ++turn) {
    const auto count = link->read(buffer);
    ASSERT_TRUE(count.has_value()) << count.error().text;
    got.append(buffer.data(), *count);
  }
  EXPECT_EQ(got, "ok\r\n");

  // The machine stops reading: the write gives up at its deadline.
  start = Clock::now();
  // 1 << 20 is 1,048,576 bytes, far more than a pseudo-terminal buffers, so the write cannot
  // finish while nobody reads.
  const auto stalled = link->write_all(std::string(1 << 20, 'G'));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, IoKind::TimedOut);
  EXPECT_GE(took, std::chrono::milliseconds(1990));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace vemro::transport
