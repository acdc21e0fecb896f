/*
 * Reads one HTTP response from a buffered reader: status line, headers, then a body whose end is
 * found in one of three ways. read_response leads, and one budget shrinks through read_line and
 * read_headers, so status line and headers share a single limit. Failures come back as IoError,
 * either passed on from the reader or made here as InvalidData. Bytes belonging to the response
 * must be used up, or a kept connection would begin its next answer in the middle of this one.
 */
#include "net/http_response.hpp"

#include <span>

#include "base/ascii_case.hpp"
#include "base/read_number.hpp"
#include "base/utf8.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::net {

using base::ascii_lower;
using base::equals_ignoring_ascii_case;

namespace {

std::unexpected<IoError> invalid_data(std::string text) {
  return std::unexpected(IoError{IoKind::InvalidData, std::move(text)});
}

std::unexpected<IoError> invalid_data(std::string_view french, std::string_view english) {
  return invalid_data(i18n::text_string(french, english));
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The tokens are views into `line`, which must outlive them. Runs of white space count as one gap,
// so no token is empty.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// "HTTP/1.1 200 OK" gives 200. The reason phrase is not needed: "HTTP/1.1 200" reads the same.
std::optional<std::uint16_t> parse_status_line(std::string_view line) {
  const auto tokens = split_white_space(line);
  if (tokens.size() < 2 || tokens[0].size() < 5 || !tokens[0].starts_with("HTTP/")) return std::nullopt;
  return base::read_digits<std::uint16_t>(tokens[1]);
}

std::unexpected<IoError> too_large() { return invalid_data("corps HTTP trop gros", "HTTP body too large"); }

IoResult<std::string> read_chunked(BufferedReader& reader) {
  std::string body;
  for (;;) {
    // A new budget for each size line, so the number of chunks is not limited by it.
    std::size_t budget = http::kChunkLineBudget;
    auto line = http::read_line(reader, budget);
    if (!line) return std::unexpected(line.error());
    if (!*line) return invalid_data("corps HTTP par morceaux coupé", "chunked HTTP body cut short");
    // Whatever follows a ";" is a chunk extension and is dropped: "1a;x" leaves "1a", which is 26
    // in base 16.
    const std::string_view size_text = i18n::trim(std::string_view(**line).substr(0, (*line)->find(';')));
    const auto size = base::read_digits<std::uint64_t>(size_text, 16);
    if (!size) return invalid_data("taille de morceau HTTP illisible", "unreadable HTTP chunk size");
    if (*size == 0) {
      // Trailers are read only to be used up, and end with the blank line that closes the body.
      std::size_t trailer_budget = http::kTrailerBudget;
      auto trailers = http::read_headers(reader, trailer_budget);
      if (!trailers) return std::unexpected(trailers.error());
      return body;
    }
    // The body never grows past the limit, so the subtraction cannot go below zero, whereas adding
    // a huge size to the body's could overflow.
    if (*size > http::kBodyLimit - body.size()) return too_large();
    const std::size_t old_size = body.size();
    body.resize(old_size + *size);
    if (auto read = reader.read_exact(std::span(body).subspan(old_size)); !read) {
      return std::unexpected(read.error());
    }
    // The CR LF behind the chunk's data is not part of the body; left unread, it would be taken
    // for the next size line.
    char chunk_end[2];
    if (auto read = reader.read_exact(chunk_end); !read) return std::unexpected(read.error());
  }
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return http::find_header(headers, name);
}

std::string HttpResponse::text() const { return base::utf8_lossy(body); }

namespace http {

// The first match wins when a header is repeated. The view points into `headers`, so it must not
// be kept after they change or go.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

bool should_close(const HttpResponse& response) {
  const auto connection = response.header("connection");
  return connection && equals_ignoring_ascii_case(*connection, "close");
}

// An absent line means that the stream ended before a single byte; ending in mid-line is an error.
// The budget is lowered only on success.
IoResult<std::optional<std::string>> read_line(BufferedReader& reader, std::size_t& budget) {
  std::string raw;
  // One byte more than allowed is asked for, to tell a line that just fits from one that is too
  // long. With a budget of 10, a line of 10 bytes including its LF passes and leaves 0, while 11
  // bytes fail. A spent budget still asks for one byte, so it is not mistaken for the end of the
  // stream.
  const auto count = reader.read_until_lf(raw, budget + 1);
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return std::nullopt;
  if (*count > budget || raw.back() != '\n') {
    return invalid_data("en-têtes HTTP trop longs ou coupés", "HTTP headers too long or cut short");
  }
  budget -= *count;
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
  return base::utf8_lossy(raw);
}

IoResult<std::vector<HttpHeader>> read_headers(BufferedReader& reader, std::size_t& budget) {
  std::vector<HttpHeader> headers;
  for (;;) {
    auto line = read_line(reader, budget);
    if (!line) return std::unexpected(line.error());
    if (!*line) {
      return invalid_data("connexion fermée au milieu des en-têtes HTTP",
                          "connection closed in the middle of the HTTP headers");
    }
    const std::string_view text = **line;
    if (text.empty()) return headers;
    const auto colon = text.find(':');
    // A line without a colon is skipped rather than failing the response, though it has used up
    // budget.
    if (colon == std::string_view::npos) continue;
    headers.push_back(
        HttpHeader{std::string(i18n::trim(text.substr(0, colon))), std::string(i18n::trim(text.substr(colon + 1)))});
  }
}

// Chunked coding is looked for first and overrides a Content-Length. The search is for a part of
// the value, so "gzip, Chunked" counts too; the body is then joined from its chunks but not
// unpacked.
IoResult<std::string> read_body(BufferedReader& reader, const std::vector<HttpHeader>& headers) {
  if (const auto encoding = find_header(headers, "transfer-encoding")) {
    std::string lowered(*encoding);
    for (char& c : lowered) c = ascii_lower(c);
    if (lowered.find("chunked") != std::string::npos) return read_chunked(reader);
  }
  std::string body;
  if (const auto declared = find_header(headers, "content-length")) {
    const auto length = base::read_digits<std::uint64_t>(i18n::trim(*declared));
    if (!length) return invalid_data("longueur du corps HTTP illisible", "unreadable HTTP body length");
    // Checked before the resize, so an absurd length is turned down without asking for the memory.
    if (*length > kBodyLimit) return too_large();
    body.resize(*length);
    if (auto read = reader.read_exact(body); !read) return std::unexpected(read.error());
    return body;
  }
  // With neither header, the body lasts until the server closes the stream.
  if (auto read = reader.read_to_end(body, kBodyLimit); !read) return std::unexpected(read.error());
  return body;
}

IoResult<HttpResponse> read_response(BufferedReader& reader, bool head) {
  std::size_t budget = kHeadBudget;
  auto line = read_line(reader, budget);
  if (!line) return std::unexpected(line.error());
  // The reader's at_end() is true by now, which is how HttpConnection tells a socket closed before
  // the answer from an answer it cannot read.
  if (!*line) {
    return invalid_data("connexion fermée avant la réponse HTTP", "connection closed before the HTTP response");
  }
  const auto status = parse_status_line(**line);
  if (!status) {
    return invalid_data(i18n::format("réponse HTTP illisible : « {} »", "unreadable HTTP response: “{}”", **line));
  }
  HttpResponse response;
  response.status = *status;
  auto headers = read_headers(reader, budget);
  if (!headers) return std::unexpected(headers.error());
  response.headers = std::move(*headers);
  // These responses have no body even when their headers declare a length, as the answer to a HEAD
  // does; reading one would wait for bytes that do not come.
  const bool bodiless =
      head || response.status == 204 || response.status == 304 || (response.status >= 100 && response.status <= 199);
  if (!bodiless) {
    auto body = read_body(reader, response.headers);
    if (!body) return std::unexpected(body.error());
    response.body = std::move(*body);
  }
  return response;
}

}  // namespace http
}  // namespace vemro::net
