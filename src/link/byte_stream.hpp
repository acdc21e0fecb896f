#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/io_error.hpp"

namespace vemro::link {

// A two-way byte connection to a controller, used by one thread at a time.
// A read waits at most a short time and gives 0 bytes when nothing arrived;
// a peer that has gone is a failure, never 0.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual platform::IoResult<std::size_t> read(std::span<char> buffer) = 0;
  virtual platform::IoResult<void> write_all(std::string_view bytes) = 0;
};

}  // namespace vemro::link
