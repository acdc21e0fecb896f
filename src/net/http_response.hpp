#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/buffered_reader.hpp"

namespace vemro::net {

struct HttpHeader {
  std::string name;  // keeps its case
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in the order received
  std::string body;                 // bytes; empty when none was read

  // The first header of that name, ASCII case ignored.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body as UTF-8 text, invalid sequences replaced by U+FFFD.
  std::string text() const;
};

namespace http {

inline constexpr std::size_t kHeadBudget = 32'768;
inline constexpr std::size_t kChunkLineBudget = 1'024;
inline constexpr std::size_t kTrailerBudget = 32'768;
inline constexpr std::size_t kBodyLimit = 268'435'456;

// The first header whose name equals `name`, ASCII case ignored.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name);

// True when the response's Connection header is "close" (any case).
bool should_close(const HttpResponse& response);

// Reads the status line, the headers and, unless `head` is set or the
// status has no body (1xx, 204, 304), the body. Malformed or oversized
// responses fail with InvalidData and a text for people; socket failures
// pass through unchanged.
IoResult<HttpResponse> read_response(BufferedReader& reader, bool head);

// One line ended by LF, counted against `budget` (reduced by the bytes
// read), CR and LF removed from its end. Absent: the stream ended before
// any byte.
IoResult<std::optional<std::string>> read_line(BufferedReader& reader, std::size_t& budget);

// Header lines up to the blank line, counted against `budget`.
IoResult<std::vector<HttpHeader>> read_headers(BufferedReader& reader, std::size_t& budget);

// A chunked body, a body of declared length, or everything up to the end
// of the stream, as the headers say.
IoResult<std::string> read_body(BufferedReader& reader, const std::vector<HttpHeader>& headers);

}  // namespace http
}  // namespace vemro::net
