#pragma once

#include <cstdint>

#include "platform/io_error.hpp"
#include "platform/resolve.hpp"
#include "platform/tcp_stream.hpp"
#include "platform/wake_signal.hpp"

namespace vemro::platform {

struct Accepted {
  TcpStream stream;
  SocketAddress peer;
};

// A listening TCP socket that never blocks longer than asked: accept waits
// at most its time-out for a pending connection.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds and listens; port 0 takes a free port (see local_address). The
  // address can be bound again at once after a previous listener closed.
  static IoResult<TcpListener> bind(const SocketAddress& address);

  bool is_open() const { return fd_ >= 0; }
  IoResult<SocketAddress> local_address() const;

  // Takes the next pending connection, waiting at most timeout_ms (zero:
  // only one that is already pending). None within the wait: WouldBlock.
  IoResult<Accepted> accept(std::uint32_t timeout_ms = 0);
  // Takes the next connection, waiting for as long as none comes and the
  // signal is not raised (then: WouldBlock). A thread that waits here
  // costs nothing while nobody connects.
  IoResult<Accepted> accept(const WakeSignal& wake);

 private:
  int fd_ = -1;
};

}  // namespace vemro::platform
