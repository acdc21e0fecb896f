#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/tcp_stream.hpp"

namespace vemro::net {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;

// A read buffer in front of a socket that it owns, so that lines are read
// without a system call per byte. Writes go straight to stream().
class BufferedReader {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedReader(platform::TcpStream stream, std::size_t capacity = kCapacity);

  platform::TcpStream& stream() { return stream_; }

  // Appends bytes up to and including the first LF, but at most `limit`
  // bytes, to `out`; returns how many. 0 means the stream ended first.
  IoResult<std::size_t> read_until_lf(std::string& out, std::size_t limit);

  // Fills `out` completely; the stream ending first fails with UnexpectedEof.
  IoResult<void> read_exact(std::span<char> out);

  // Appends everything up to the end of the stream, at most `limit` bytes;
  // whatever lies beyond stays unread.
  IoResult<void> read_to_end(std::string& out, std::size_t limit);

  // Bytes taken from the socket and not read yet, handed over and removed.
  std::vector<std::uint8_t> take_buffered();

  // Every byte taken from the socket so far.
  std::uint64_t bytes_received() const { return received_; }
  // True once a read found the end of the stream.
  bool at_end() const { return at_end_; }

  // Looks, without waiting, whether the socket is still fit for a request
  // on a kept-alive connection: nothing came since the last answer and the
  // peer has not closed or reset it (a server lets an idle socket go).
  bool idle_and_open();

  // The socket back, without the buffered bytes (take them first).
  platform::TcpStream release() && { return std::move(stream_); }

 private:
  std::size_t available() const { return end_ - begin_; }
  // Reads from the socket into `into`; 0 = end of stream.
  IoResult<std::size_t> receive(std::span<std::uint8_t> into);
  // Refills the empty buffer; 0 = end of stream.
  IoResult<std::size_t> fill();
  // Refills the buffer when it is empty; false at the end of the stream.
  IoResult<bool> has_data();

  platform::TcpStream stream_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t received_ = 0;
  bool at_end_ = false;
};

}  // namespace vemro::net
