#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "link/transport.hpp"
#include "platform/io_error.hpp"
#include "platform/serial_port.hpp"

namespace vemro::link {

// A machine on a serial port: reads wait at most 5 ms, and a write gives
// up after 2 s, whatever the port or its flow control does.
class SerialLink final : public Transport {
 public:
  static constexpr std::uint32_t kReadWaitMs = 5;
  static constexpr std::uint32_t kWriteDeadlineMs = 2000;

  explicit SerialLink(platform::SerialPort port) : port_(std::move(port)) {}

  // 0 when nothing arrived within the wait.
  platform::IoResult<std::size_t> read(std::span<char> buffer) override;
  // Every byte, and out of the computer, within the deadline.
  platform::IoResult<void> write_all(std::string_view bytes) override;

 private:
  platform::SerialPort port_;
};

}  // namespace vemro::link

namespace vemro::transport {

// Opens a port at 8 data bits, no parity, 1 stop bit, with the given DTR
// state and flow control. Only terminal devices open.
platform::IoResult<link::SerialLink> open_serial(std::string_view name, std::uint32_t baud, bool dtr,
                                                 bool hardware_flow);

// The usual failures to open a port reworded for people (busy, missing,
// not allowed, not a serial port), in the language of the moment and with
// the kind kept; any other failure as it is.
platform::IoError port_open_error(std::string_view name, platform::IoError error);

}  // namespace vemro::transport
