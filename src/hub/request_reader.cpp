/*
 * Reads a request in two stages. read_head passes each read to HeadReader::take until the parser
 * finishes or refuses; bytes read past the head come back in ReadHead::rest. Hand that rest to
 * read_body, or the body loses its start.
 */
#include "hub/request_reader.hpp"

#include <algorithm>
#include <array>

namespace vemro::hub {

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kBodyChunk = 64 * 1024;

}  // namespace

std::optional<HeadOutcome> HeadReader::take(std::string_view bytes) {
  // This branch always gives an outcome, so the loop in read_head ends with the stream.
  if (bytes.empty()) {
    // An unfinished line counts as the last one.
    parser_.end_of_stream();
    if (parser_.state() == HeadParser::State::Refused) return std::unexpected(parser_.refusal());
    return ReadHead{parser_.take_head(), {}};
  }
  const std::size_t used = parser_.feed(bytes);
  switch (parser_.state()) {
    case HeadParser::State::Reading: return std::nullopt;
    // If the head ends 420 bytes into a 500-byte read, the other 80 are kept as the rest.
    case HeadParser::State::Done: return ReadHead{parser_.take_head(), std::string(bytes.substr(used))};
    case HeadParser::State::Refused: return std::unexpected(parser_.refusal());
  }
  return std::nullopt;
}

HeadOutcome read_head(ByteSource& source) {
  HeadReader reader;
  std::array<char, kReadChunk> buffer;
  for (;;) {
    const auto got = source.read(buffer);
    if (!got) return std::unexpected(kBadRequest);
    if (auto outcome = reader.take(std::string_view(buffer.data(), *got))) return std::move(*outcome);
  }
}

std::expected<std::string, std::uint16_t> read_body(ByteSource& source, std::string rest, std::uint64_t length) {
  // Also covers a length of 0, which returns an empty body without touching the source, where a
  // read could wait.
  if (rest.size() >= length) {
    rest.resize(static_cast<std::size_t>(length));
    return rest;
  }
  std::string body = std::move(rest);
  const auto total = static_cast<std::size_t>(length);
  while (body.size() < total) {
    const std::size_t filled = body.size();
    // Room for the next chunk only: the buffer follows the bytes that came.
    body.resize(std::min(total, filled + kBodyChunk));
    const auto got = source.read(std::span(body).subspan(filled));
    // A stream that ends early is an error, so a shortened body is never returned.
    if (!got || *got == 0) return std::unexpected(kBadRequest);
    // Cuts the unfilled room after a short read; otherwise its zero bytes would count as body.
    body.resize(filled + *got);
  }
  return body;
}

}  // namespace vemro::hub
