#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http_request.hpp"

// The head of one HTTP/1.1 request read from bytes as they arrive: the
// request line, then header lines up to an empty line. Memory stays
// bounded whatever the peer sends: a line holds at most 16,384 bytes, the
// whole head at most 64 KiB (lines that are no field count too, so that a
// head cannot go on for ever) and at most 101 fields are kept. A longer
// line is refused rather than cut: its rest read as a line of its own
// would let a long value smuggle in a field. This file uses no I/O, so
// that it can be fed anything (tests, a fuzzer).
namespace vemro::http_server {

inline constexpr std::size_t kLineBudget = 16'384;
// A little above what 101 fields of ordinary size take.
inline constexpr std::size_t kHeadBudget = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 101;
inline constexpr std::uint64_t kMaxBodyBytes = 68'157'440;  // 65 MiB

// The statuses of the server's own "bad request" answers.
inline constexpr std::uint16_t kBadRequest = 400;
inline constexpr std::uint16_t kBodyTooLarge = 413;
inline constexpr std::uint16_t kHeadTooLarge = 431;

// How the body of a request is delimited, read from its head.
enum class Framing {
  Length,            // no Content-Length, or a readable one within the limit
  TooLong,           // a Content-Length over 65 MiB: not read
  UnreadableLength,  // a Content-Length that is no number of 64 bits
  TransferCoding,    // a Transfer-Encoding (chunked or other): not read
};

struct RequestHead {
  std::string method;  // ASCII upper case
  std::string target;
  // Lower-cased name and value, both without surrounding white space, in
  // arrival order.
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of that (lower-case) name.
  std::optional<std::string_view> field(std::string_view name) const;

  // The first Content-Length read as digits with an optional leading '+';
  // absent, empty, any other character or a value beyond 64 bits gives 0.
  std::uint64_t content_length() const;

  // Whether the body can be delimited and read: a Content-Length that is
  // no number (or a transfer coding) would otherwise be read as an empty
  // body, and the handler would answer a request the client never sent.
  // The head is read whole whatever its framing, so that a request that
  // needs no body (the emergency stop) is served all the same.
  Framing framing() const;
};

class HeadParser {
 public:
  enum class State { Reading, Done, Refused };

  // Takes bytes of the stream and returns how many were used: all of them
  // while the head goes on; those up to the end of the head once it ends
  // (the rest is the body's start). Nothing is used once done or refused.
  std::size_t feed(std::string_view bytes);

  // The stream ended: an unfinished line counts as the last one.
  void end_of_stream();

  State state() const { return state_; }
  // For a refused head: 400 (unreadable request line or header line, not
  // UTF-8) or 431 (a line after 101 fields, a line over 16,384 bytes, a
  // head over 64 KiB).
  std::uint16_t refusal() const { return refusal_; }
  const RequestHead& head() const { return head_; }
  // The head, once done; the parser then holds nothing.
  RequestHead take_head() {
    taken_ = 0;
    std::string().swap(line_);
    return std::move(head_);
  }
  // The memory the parser holds, at most: every byte of the head taken so
  // far, and the bookkeeping of the fields kept.
  std::size_t held_bytes() const;

 private:
  // One whole line, its LF (if any) included.
  void take_line(std::string_view line);
  void take_request_line(std::string_view line);
  void take_header_line(std::string_view line);
  void finish_head();
  void refuse(std::uint16_t status);

  State state_ = State::Reading;
  std::uint16_t refusal_ = 0;
  bool have_request_line_ = false;
  std::string line_;  // the line being gathered
  RequestHead head_;
  std::size_t taken_ = 0;  // bytes of the head taken so far
};

// The request the router gets, from a complete head: the four fields the
// hub reads, percent-decoded. None when X-Vemro-Client or X-Vemro-Device
// holds a control character once decoded: such a name could forge console
// lines or claim the identity reserved for the hub itself.
std::optional<HttpRequest> build_request(const RequestHead& head, std::string peer);

}  // namespace vemro::http_server
