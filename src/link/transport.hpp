#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "link/session_bell.hpp"
#include "platform/io_error.hpp"

namespace vemro::link {

// A two-way byte connection to a machine's controller, used by one thread
// at a time (the link's session thread, or identification before it). A
// read waits at most a short time (about 5 ms for serial and TCP links) and
// gives 0 bytes when nothing arrived: the session's loop is paced by it. A
// peer that has gone is a failure, never 0. Failures carry a text meant
// for people.
class Transport {
 public:
  virtual ~Transport() = default;

  // Reads what arrived into `buffer`; 0 when nothing came in time.
  virtual platform::IoResult<std::size_t> read(std::span<char> buffer) = 0;
  // Writes every byte.
  virtual platform::IoResult<void> write_all(std::string_view bytes) = 0;

  // The session's word before its next read: nothing of its own is due
  // before `until`, and `bell` rings past `seen` when another thread hands
  // it work. A transport that knows nothing can arrive sooner (a simulated
  // controller at rest) may then wait that long in the read instead of its
  // short wait, and must end the wait when the bell rings. The others keep
  // their short wait.
  virtual void quiet_until(std::chrono::steady_clock::time_point until, const SessionBell& bell, std::uint64_t seen) {
    (void)until, (void)bell, (void)seen;
  }
};

// Opens the transport of a Duet board's HTTP interface (address as the
// profile writes it, board password, connect time-out). The Duet transport
// lives above the link; the hub hands the link this maker.
using DuetOpener = std::function<platform::IoResult<std::unique_ptr<Transport>>(
    std::string_view address, std::string password, std::chrono::milliseconds connect_timeout)>;

}  // namespace vemro::link
