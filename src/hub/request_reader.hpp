#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hub/request_head.hpp"
#include "platform/io_error.hpp"

// Reading one request from a stream of bytes: the head through the head
// parser, then the body, which grows as its bytes arrive (a peer that
// announces 65 MiB and sends nothing makes the hub hold nothing).
namespace vemro::hub {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to out.size() bytes; 0 at the end of the stream; a time-out or a
  // failure as an error.
  virtual platform::IoResult<std::size_t> read(std::span<char> out) = 0;
};

struct ReadHead {
  RequestHead head;
  std::string rest;  // bytes read after the head: the start of the body
};

// A head, or the status of the server's bad-request answer (400, 413, 431).
using HeadOutcome = std::expected<ReadHead, std::uint16_t>;

// A head read from bytes as they come, whoever reads them: a thread that
// waits on its connection, or the one thread that reads the heads of the
// connections that wait without a thread of their own.
class HeadReader {
 public:
  // Takes the bytes of one read (none: the end of the stream); the head,
  // or its refusal, once it is over.
  std::optional<HeadOutcome> take(std::string_view bytes);

 private:
  HeadParser parser_;
};

// A read that fails or times out is a 400.
HeadOutcome read_head(ByteSource& source);

// The body of `length` bytes: those of `rest` first, then the source's.
// Bytes of `rest` beyond the length are dropped.
std::expected<std::string, std::uint16_t> read_body(ByteSource& source, std::string rest, std::uint64_t length);

}  // namespace vemro::hub
