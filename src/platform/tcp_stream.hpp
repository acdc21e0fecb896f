#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/resolve.hpp"

namespace vemro::platform {

class TcpListener;
class StreamWatch;

// One connected TCP socket, closed when the object goes. Every wait is
// bounded: a read or a write waits at most its time-out in milliseconds,
// and a time-out of zero means "only what can be done at once", never
// "wait forever". Writing to a peer that has gone fails with
// ConnectionAborted instead of raising SIGPIPE.
class TcpStream {
 public:
  // Read and write time-out of a stream until set otherwise.
  static constexpr std::uint32_t kDefaultTimeoutMs = 30'000;

  TcpStream() = default;  // not connected
  ~TcpStream();
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects to one address, waiting at most timeout_ms. A time-out of
  // zero fails at once (InvalidInput): nothing can connect in no time.
  // `from` is the local address (one of this host's, any port when 0) the
  // connection leaves from; by default the system chooses it.
  static IoResult<TcpStream> connect(const SocketAddress& address, std::uint32_t timeout_ms,
                                     const std::optional<SocketAddress>& from = std::nullopt);

  bool is_open() const { return fd_ >= 0; }
  void close();

  // Reads what has arrived, up to the buffer's size. 0 means the peer has
  // closed its side (end of stream); nothing within the read time-out gives
  // TimedOut; a reset connection gives ConnectionAborted.
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer);

  // Writes as much as the socket takes at once (at least one byte unless it
  // fails); nothing taken within the write time-out gives TimedOut.
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes);

  // Writes every byte; a write that takes none fails with WriteZero.
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  IoResult<void> write_all(std::string_view bytes);

  void set_read_timeout(std::uint32_t timeout_ms) { read_timeout_ms_ = timeout_ms; }
  void set_write_timeout(std::uint32_t timeout_ms) { write_timeout_ms_ = timeout_ms; }
  std::uint32_t read_timeout() const { return read_timeout_ms_; }
  std::uint32_t write_timeout() const { return write_timeout_ms_; }

  IoResult<void> set_nodelay(bool on);
  // Bounds what the system holds of this stream's unsent bytes (it may
  // hold up to twice as much for its own bookkeeping); the system's own
  // sizing, which may grow to megabytes, no longer applies.
  IoResult<void> set_send_buffer(std::uint32_t bytes);

  IoResult<SocketAddress> peer_address() const;
  IoResult<SocketAddress> local_address() const;

  // Makes closing the stream reset the connection at once, as for a peer
  // that is dropped: the system neither sends what it still holds nor keeps
  // the connection while its end is acknowledged.
  IoResult<void> reset_on_close();

  // Shuts down the sending side: the peer reads the end of the stream while
  // this side can still read.
  IoResult<void> shutdown_write();

  // Whether the connection is known to be over: reset by the peer, or
  // closed both ways. A peer that only shut down its sending side may still
  // read: that is no end. Nothing is read.
  bool is_gone() const;

 private:
  friend class TcpListener;
  friend class ListenerTurn;
  friend class StreamWatch;
  explicit TcpStream(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::uint32_t read_timeout_ms_ = kDefaultTimeoutMs;
  std::uint32_t write_timeout_ms_ = kDefaultTimeoutMs;
};

}  // namespace vemro::platform
