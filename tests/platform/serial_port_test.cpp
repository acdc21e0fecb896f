/*
 * Drives a serial port against a pseudo-terminal, with the test playing the machine at the far
 * end. Three tests open the terminal's path through one helper, then check bytes, error kinds or
 * elapsed time; another offers paths that must be refused, and the last checks the port listing.
 * The terminal is declared before the port that uses it, so the port is destroyed first. Timing
 * checks pair a lower bound, against giving up too early, with a loose upper one.
 */
#include "platform/serial_port.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/elapsed.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/temp_folder.hpp"

namespace vemro::platform {
namespace {

using Clock = std::chrono::steady_clock;
using testing::PseudoTerminal;

using vemro::testing::elapsed_ms;

// A failed open is only recorded here and a default port comes back, so a test that cannot go on
// without a port must check is_open itself.
SerialPort open_port(const PseudoTerminal& pty, SerialSettings settings = {}) {
  auto port = SerialPort::open(pty.path(), settings);
  EXPECT_TRUE(port.has_value()) << port.error().text;
  return port ? std::move(*port) : SerialPort{};
}

// Reads once, at most 256 bytes, so a reply that came in pieces would be returned cut. A failed
// read is recorded and gives an empty string.
std::string read_text(SerialPort& port) {
  std::array<char, 256> buffer{};
  const auto count = port.read(buffer);
  EXPECT_TRUE(count.has_value()) << count.error().text;
  return std::string(buffer.data(), count.value_or(0));
}

TEST(SerialPort, CarriesRawBytesBothWaysAtStandardAndOddRates) {
  // 250000 baud (Marlin boards) is outside the C library's rate table.
  for (const std::uint32_t baud : {115200u, 250000u}) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    SerialSettings settings;
    settings.baud = baud;
    settings.hardware_flow = baud == 250000;
    settings.timeout_ms = 1000;
    SerialPort port = open_port(pty, settings);
    ASSERT_TRUE(port.is_open());

    // CR, LF and control bytes cross unchanged in both directions.
    const std::string to_machine = "?\r\n$I\r\n\x18\x85\x13\x11";
    // 0x13 and 0x11 are XOFF and XON: software flow control left on would swallow them instead of
    // passing them through.
    ASSERT_TRUE(port.write_all(to_machine, 2000).has_value());
    EXPECT_EQ(pty.read_exactly(to_machine.size(), 1000), to_machine) << baud;
    // Outside raw mode a terminal could turn CR into LF and 0x03 into an interrupt.
    ASSERT_TRUE(pty.write("ok\r\n\x03"));
    EXPECT_EQ(read_text(port), "ok\r\n\x03") << baud;
  }
}

TEST(SerialPort, ReadTimesOutAfterItsWaitAndFailsOnceTheDeviceIsGone) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  SerialSettings settings;
  settings.timeout_ms = 30;
  SerialPort port = open_port(pty, settings);
  std::array<char, 16> buffer{};

  const auto start = Clock::now();
  const auto quiet = port.read(buffer);
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().kind, IoKind::TimedOut);
  // One millisecond under the 30 ms timeout, so a wait measured slightly short still passes while
  // an immediate return fails.
  EXPECT_GE(elapsed_ms(start), 29);
  EXPECT_LT(elapsed_ms(start), 1000);

  pty.close_machine_side();
  const auto gone = port.read(buffer);
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().kind, IoKind::TimedOut);
}

TEST(SerialPort, WriteGivesUpAtItsDeadlineWhenThePeerStopsReading) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  SerialPort port = open_port(pty);
  // Far more than the terminal's buffers hold; the machine reads nothing.
  const std::string flood(1 << 20, 'G');
  const auto start = Clock::now();
  const auto written = port.write_all(flood, 300);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, IoKind::TimedOut);
  EXPECT_GE(elapsed_ms(start), 299);
  EXPECT_LT(elapsed_ms(start), 2000);
}

TEST(SerialPort, RefusesPathsThatAreNotTerminalsBeforeWritingAnything) {
  testing::TempFolder folder;
  const auto file = folder.path() / "machine.nc";
  std::ofstream(file) << "G0 X0\n";
  const auto fifo = folder.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    IoKind kind;
  };
  const Case cases[] = {
      {file.string(), IoKind::InvalidInput},
      {folder.path().string(), IoKind::InvalidInput},
      {fifo.string(), IoKind::InvalidInput},  // would block or swallow bytes
      {"/dev/null", IoKind::InvalidInput},    // a device, but no terminal
      {(folder.path() / "none").string(), IoKind::NotFound},
  };
  for (const auto& c : cases) {
    const auto port = SerialPort::open(c.path, {});
    ASSERT_FALSE(port.has_value()) << c.path;
    EXPECT_EQ(port.error().kind, c.kind) << c.path << ": " << port.error().text;
  }
  // Unchanged content shows that the refused open neither truncated the file nor added to it.
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "G0 X0\n");
}

TEST(SerialPort, ListingLeavesPseudoTerminalsOut) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  const auto ports = list_serial_ports();
  ASSERT_TRUE(ports.has_value()) << ports.error().text;
  // With no ports on the host the loop checks nothing and the test still passes.
  for (const auto& port : *ports) {
    EXPECT_FALSE(port.name.empty());
    EXPECT_NE(port.name, pty.path());
  }
}

}  // namespace
}  // namespace vemro::platform
