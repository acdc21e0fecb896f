#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

// A pseudo-terminal that stands in for a serial cable: the code under test
// opens the port's side by its path, the test plays the machine on the
// other side. The port's side starts raw, so that bytes written before the
// port is set up arrive unchanged.
namespace vemro::testing {

class PseudoTerminal {
 public:
  PseudoTerminal() {
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&machine_, &port_, name, &raw, nullptr) == 0) {
      path_ = name;
      ::fcntl(machine_, F_SETFL, ::fcntl(machine_, F_GETFL) | O_NONBLOCK);
      // A program the test starts must not hold the machine's side open:
      // closing it would then hang nothing up.
      ::fcntl(machine_, F_SETFD, FD_CLOEXEC);
      ::fcntl(port_, F_SETFD, FD_CLOEXEC);
    }
  }
  ~PseudoTerminal() {
    close_machine_side();
    if (port_ >= 0) ::close(port_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return !path_.empty(); }
  // The path that opens the port's side.
  const std::string& path() const { return path_; }

  // ---- The machine's side ----

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t count = ::write(machine_, bytes.data(), bytes.size());
      if (count < 0 && errno == EAGAIN) {
        pollfd entry{machine_, POLLOUT, 0};
        ::poll(&entry, 1, 100);
        continue;
      }
      if (count <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
  }

  // What has arrived within `wait_ms`: returns as soon as something came
  // and nothing more follows at once.
  std::string read(int wait_ms) {
    std::string got;
    pollfd entry{machine_, POLLIN, 0};
    if (::poll(&entry, 1, wait_ms) <= 0) return got;
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::read(machine_, buffer, sizeof buffer);
      if (count <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(count));
    }
  }

  // Reads until `expected` bytes came in all or `wait_ms` passed.
  std::string read_exactly(std::size_t expected, int wait_ms) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (got.size() < expected && std::chrono::steady_clock::now() < deadline) got += read(10);
    return got;
  }

  // The machine goes: the port's next read fails.
  void close_machine_side() {
    if (machine_ >= 0) ::close(std::exchange(machine_, -1));
  }

 private:
  int machine_ = -1;
  int port_ = -1;  // kept open so that the terminal never hangs up under the test
  std::string path_;
};

}  // namespace vemro::testing
