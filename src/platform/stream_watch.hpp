#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/tcp_stream.hpp"

namespace vemro::platform {

// Many streams that one thread waits on together: it learns which ones
// have bytes to read (or have ended), or room to write, without a thread of
// its own for each. Any thread may watch a stream, and ring to wake the
// waiting thread.
class StreamWatch {
 public:
  // What a stream is watched for.
  enum class Want { Read, Write };

  StreamWatch();
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  bool is_open() const { return queue_fd_ >= 0 && bell_fd_ >= 0; }

  // Watches the stream under `tag` until it is let go, or closed.
  IoResult<void> watch(const TcpStream& stream, std::uint64_t tag, Want want = Want::Read);
  // Watches a watched stream for something else.
  IoResult<void> change(const TcpStream& stream, std::uint64_t tag, Want want);
  void let_go(const TcpStream& stream);

  // Wakes the thread in wait(), or makes its next wait return at once.
  void ring();

  // The tags of the watched streams that have what they are watched for
  // (or have ended, or failed), waiting at most timeout_ms for one (none:
  // for as long as it takes); an empty list when the time ran out or the
  // bell rang. Streams that stay ready are reported in turn: those not
  // reported this time come first next time.
  IoResult<std::vector<std::uint64_t>> wait(std::optional<std::uint32_t> timeout_ms);

 private:
  int queue_fd_ = -1;
  int bell_fd_ = -1;
};

}  // namespace vemro::platform
