#include "platform/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <utility>

#include "platform/serial_speed.hpp"
#include "platform/tcp_os.hpp"

namespace vemro::platform {

namespace {

IoError last_error() { return io_error_from_errno(errno); }

// Sets a modem line on or off. A line that the device does not have (a
// pseudo-terminal has none) is no failure: there is nothing to set.
IoResult<void> set_modem_line(int fd, int line, bool on) {
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0) return {};
  if (errno == ENOTTY || errno == EINVAL) return {};
  return std::unexpected(last_error());
}

// Raw 8N1 bytes: no echo, no line editing, no translation of CR or LF, no
// software flow control. Reads never wait inside the driver (the port is
// non-blocking and poll does the waiting); VMIN 1 makes an empty read fail
// with EAGAIN, so that a read of 0 bytes means a hung-up line.
IoResult<void> configure(int fd, const SerialSettings& settings) {
  termios mode{};
  if (::tcgetattr(fd, &mode) < 0) return std::unexpected(last_error());
  ::cfmakeraw(&mode);
  mode.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  mode.c_cflag |= CS8 | CLOCAL | CREAD;
  if (settings.hardware_flow) mode.c_cflag |= CRTSCTS;
  mode.c_iflag &= ~(IXON | IXOFF | IXANY);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &mode) < 0) return std::unexpected(last_error());
  if (auto speed = os::set_serial_speed(fd, settings.baud); !speed) return speed;
  return set_modem_line(fd, TIOCM_DTR, settings.dtr);
}

// Whether the path names a character device, looked at before opening it:
// opening a pipe can block, and a file is no port.
IoResult<void> check_character_device(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) < 0) return std::unexpected(last_error());
  if (!S_ISCHR(info.st_mode)) return std::unexpected(IoError{IoKind::InvalidInput, std::string(kNotTerminalText)});
  return {};
}

// Bytes written and not yet sent out of the computer.
IoResult<int> output_waiting(int fd) {
  int waiting = 0;
  if (::ioctl(fd, TIOCOUTQ, &waiting) < 0) return std::unexpected(last_error());
  return waiting;
}

// tcdrain() waits for ever behind a peer that holds hardware flow off; this
// looks at the output queue until it is empty or the deadline passes.
IoResult<void> drain_until(int fd, os::Clock::time_point deadline) {
  for (;;) {
    const auto waiting = output_waiting(fd);
    if (!waiting) return std::unexpected(waiting.error());
    if (*waiting == 0) return {};
    if (os::Clock::now() >= deadline) return std::unexpected(io_error_from_errno(ETIMEDOUT));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

SerialPort::~SerialPort() { close(); }

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_ms_(other.timeout_ms_) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    timeout_ms_ = other.timeout_ms_;
  }
  return *this;
}

void SerialPort::close() { os::close_fd(std::exchange(fd_, -1)); }

IoResult<SerialPort> SerialPort::open(std::string_view path, const SerialSettings& settings) {
  if (settings.baud == 0) return std::unexpected(IoError{IoKind::InvalidInput, "a baud rate of 0"});
  const std::string name(path);
  if (auto device = check_character_device(name); !device) return std::unexpected(device.error());
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  SerialPort port(fd, settings.timeout_ms);  // closes the device on every failure below
  if (::isatty(fd) == 0) return std::unexpected(IoError{IoKind::InvalidInput, std::string(kNotTerminalText)});
  // Held exclusively: a second opening by anyone but root fails as busy.
  if (::ioctl(fd, TIOCEXCL) < 0) return std::unexpected(last_error());
  if (auto configured = configure(fd, settings); !configured) return std::unexpected(configured.error());
  return port;
}

IoResult<std::size_t> SerialPort::read(std::span<char> buffer) {
  if (!is_open()) return std::unexpected(io_error_from_errno(EBADF));
  if (buffer.empty()) return 0;
  const auto deadline = os::deadline_after(timeout_ms_);
  for (;;) {
    const ssize_t count = ::read(fd_, buffer.data(), std::min<std::size_t>(buffer.size(), INT_MAX));
    if (count > 0) return static_cast<std::size_t>(count);
    // A hung-up terminal reads as the end of the stream: the device is gone.
    if (count == 0) return std::unexpected(io_error_from_errno(EIO));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    const auto ready = os::wait_until(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(io_error_from_errno(ETIMEDOUT));
  }
}

IoResult<void> SerialPort::write_all(std::string_view bytes, std::uint32_t timeout_ms) {
  if (!is_open()) return std::unexpected(io_error_from_errno(EBADF));
  const auto deadline = os::deadline_after(timeout_ms);
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), INT_MAX));
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
      continue;
    }
    if (count == 0) return std::unexpected(IoError{IoKind::WriteZero, "the port accepted no byte"});
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    const auto ready = os::wait_until(fd_, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(io_error_from_errno(ETIMEDOUT));
  }
  return drain_until(fd_, deadline);
}

}  // namespace vemro::platform
