#include "hub/request_reader.hpp"

#include <algorithm>
#include <array>

namespace vemro::hub {

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kBodyChunk = 64 * 1024;

}  // namespace

std::expected<ReadHead, std::uint16_t> read_head(ByteSource& source) {
  HeadParser parser;
  std::array<char, kReadChunk> buffer;
  while (parser.state() == HeadParser::State::Reading) {
    const auto got = source.read(buffer);
    if (!got) return std::unexpected(kBadRequest);
    if (*got == 0) {
      parser.end_of_stream();
      break;
    }
    const std::string_view bytes(buffer.data(), *got);
    const std::size_t used = parser.feed(bytes);
    if (parser.state() == HeadParser::State::Done) return ReadHead{parser.take_head(), std::string(bytes.substr(used))};
  }
  if (parser.state() == HeadParser::State::Refused) return std::unexpected(parser.refusal());
  return ReadHead{parser.take_head(), {}};
}

std::expected<std::string, std::uint16_t> read_body(ByteSource& source, std::string rest, std::uint64_t length) {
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
    if (!got || *got == 0) return std::unexpected(kBadRequest);
    body.resize(filled + *got);
  }
  return body;
}

}  // namespace vemro::hub
