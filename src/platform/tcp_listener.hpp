#pragma once

#include <cstdint>
#include <optional>

#include "platform/bell.hpp"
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

  // Stops taking connections and frees the address, so that it can be
  // bound again although threads still hold the listener; their waits end
  // with an error.
  void stop_listening();

 private:
  friend class ListenerTurn;
  int fd_ = -1;
};

// A thread's place in the line of the threads that wait for a listener's
// connections. The system wakes one waiting thread per connection, the
// earliest in line, where a plain wait would wake every waiting thread:
// with several threads waiting, each connection then costs one switch of
// thread, not one per waiting thread or a hand-over from one to another.
// A thread in line may also wait on a bell that hands it other work: a ring
// wakes one waiting thread, as a connection does. The listener, the signal
// and the bell must outlive the turn.
class ListenerTurn {
 public:
  ListenerTurn() = default;
  ~ListenerTurn();
  ListenerTurn(ListenerTurn&& other) noexcept;
  ListenerTurn& operator=(ListenerTurn&& other) noexcept;
  ListenerTurn(const ListenerTurn&) = delete;
  ListenerTurn& operator=(const ListenerTurn&) = delete;

  // What ended a wait: a connection taken, a ring heard, the signal raised,
  // or the time out.
  struct Wake {
    enum class Kind { Connection, Bell, Signal, TimedOut };
    Kind kind = Kind::TimedOut;
    std::optional<Accepted> accepted;  // for Connection
  };

  // Joins the end of the line. A raised signal wakes every thread in line.
  static IoResult<ListenerTurn> join(const TcpListener& listener, const WakeSignal& wake,
                                     const Bell* bell = nullptr);
  // Goes to the end of the line again.
  IoResult<void> rejoin();

  // Takes the next connection, waiting at most timeout_ms (none: for as
  // long as it takes) while the signal is not raised; otherwise
  // WouldBlock.
  IoResult<Accepted> accept(std::optional<std::uint32_t> timeout_ms);

  // Waits at most timeout_ms (none: for as long as it takes) for a
  // connection, a ring of the bell or the signal. A ring is heard, so
  // that it wakes no other thread.
  IoResult<Wake> wait(std::optional<std::uint32_t> timeout_ms);

 private:
  int queue_fd_ = -1;
  int listener_fd_ = -1;
  const Bell* bell_ = nullptr;
};

}  // namespace vemro::platform
