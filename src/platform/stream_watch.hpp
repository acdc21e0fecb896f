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
//
// Streams are watched in one of two lanes. Every stream of the first lane
// that is ready is reported at each wait, however many others are: the
// lane of those that must not wait behind a crowd. Those of the other lane
// are reported a bounded number at a time, in turn.
class StreamWatch {
 public:
  // What a stream is watched for. One watched for nothing is reported only
  // once it fails or is closed both ways; one watched for its end, once,
  // when the peer ends its stream (or it fails), whatever it sends before.
  enum class Want { Read, Write, Nothing, End };
  enum class Lane { First, Rest };

  // The tags of the streams that have what they are watched for (or have
  // ended, or failed), by lane.
  struct Ready {
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> rest;
  };

  StreamWatch();
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  bool is_open() const { return queue_fd_ >= 0 && bell_fd_ >= 0 && first_fd_ >= 0 && rest_fd_ >= 0; }

  // Watches the stream under `tag` until it is let go, or closed.
  IoResult<void> watch(const TcpStream& stream, std::uint64_t tag, Want want = Want::Read, Lane lane = Lane::Rest);
  // Watches a watched stream for something else, or in another lane.
  IoResult<void> change(const TcpStream& stream, std::uint64_t tag, Want want, Lane lane = Lane::Rest);
  void let_go(const TcpStream& stream);
  // The same for a stream known to be watched in that lane. A stream that
  // is closed need not be let go: closing it ends its watch.
  void let_go(const TcpStream& stream, Lane lane);

  // Wakes the thread in wait(), or makes its next wait return at once.
  void ring();

  // The streams that are ready, waiting at most timeout_ms for one (none:
  // for as long as it takes); none when the time ran out or the bell rang.
  // Streams of the other lane that stay ready are reported in turn: those
  // not reported this time come first next time.
  IoResult<Ready> wait(std::optional<std::uint32_t> timeout_ms);

 private:
  int lane_fd(Lane lane) const { return lane == Lane::First ? first_fd_ : rest_fd_; }

  int queue_fd_ = -1;  // the bell and the two lanes
  int bell_fd_ = -1;
  int first_fd_ = -1;
  int rest_fd_ = -1;
};

}  // namespace vemro::platform
