#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace vemro::platform {

// One serial port as the system lists it.
struct SerialPortListing {
  enum class Type : std::uint8_t { Usb, Pci, Bluetooth, Unknown };

  std::string name;  // what opens it: a device path
  Type type = Type::Unknown;
  // USB ports only.
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  bool operator==(const SerialPortListing&) const = default;
};

// The serial ports that the system knows, with the USB ids and texts of
// USB adapters. Pseudo-terminals are not listed.
IoResult<std::vector<SerialPortListing>> list_serial_ports();

// The text of the failure that refuses a path which is not a terminal.
inline constexpr std::string_view kNotTerminalText = "not a terminal device";

// How a port is opened: 8 data bits, no parity and 1 stop bit always.
struct SerialSettings {
  std::uint32_t baud = 115200;  // any rate the adapter takes, 250000 included
  bool dtr = true;              // the DTR line's state right after opening
  bool hardware_flow = false;   // RTS/CTS
  // The longest a read waits for a first byte; also the longest a single
  // write waits for room in the port.
  std::uint32_t timeout_ms = 5;
};

// An open serial port, held exclusively (another program opening it gets
// "busy") and closed when the object goes. Every wait is bounded.
class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens a terminal device. A path that is missing fails with NotFound;
  // one that is not a terminal (a file, a pipe, any other device) fails
  // with InvalidInput before anything is read from or written to it.
  static IoResult<SerialPort> open(std::string_view path, const SerialSettings& settings);

  bool is_open() const { return fd_ >= 0; }

  // Reads what has arrived, up to the buffer's size, waiting at most the
  // time-out: nothing in that time fails with TimedOut. A device that has
  // gone (unplugged, or the other end of a pseudo-terminal closed) fails.
  IoResult<std::size_t> read(std::span<char> buffer);

  // Writes every byte and waits until they have left the computer, all
  // within timeout_ms however the peer behaves (hardware flow held off
  // included): past it, TimedOut. A write that the port accepts with no
  // byte taken fails at once with WriteZero. No bytes: only the wait.
  IoResult<void> write_all(std::string_view bytes, std::uint32_t timeout_ms);

 private:
  explicit SerialPort(int fd, std::uint32_t timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}
  void close();

  int fd_ = -1;
  std::uint32_t timeout_ms_ = 5;
};

}  // namespace vemro::platform
