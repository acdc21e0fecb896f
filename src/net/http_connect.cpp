/*
 * Opens a TCP connection to a named host by trying its resolved addresses in turn. The time-out is
 * converted once and then applied to each attempt separately, so several silent addresses can take
 * several times as long.
 */
#include "net/http_connect.hpp"

#include <limits>

#include "i18n/text.hpp"
#include "platform/resolve.hpp"

namespace vemro::net::http {

using platform::IoError;
using platform::IoKind;

std::uint32_t timeout_ms(std::chrono::nanoseconds timeout) {
  // Rounding up keeps a tiny time-out from becoming zero: 1 ns gives 1 ms, and 1.5 ms gives 2.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  if (ms <= 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Compared in the wide type before the cast, which would otherwise wrap a long time-out round to
  // a short one.
  return ms >= static_cast<long long>(kMax) ? kMax : static_cast<std::uint32_t>(ms);
}

platform::IoResult<platform::TcpStream> connect(std::string_view host, std::uint16_t port,
                                                std::chrono::nanoseconds timeout) {
  const auto addresses = platform::resolve(host, port);
  if (!addresses) {
    return std::unexpected(IoError{
        IoKind::NotFound,
        i18n::format("adresse « {} » introuvable : {}", "address “{}” not found: {}", host, addresses.error().text)});
  }
  // Stands as the result when the resolver gives an empty list; otherwise each failed address
  // replaces it.
  IoError failure{IoKind::NotFound, i18n::format("adresse « {} » introuvable", "address “{}” not found", host)};
  const std::uint32_t ms = timeout_ms(timeout);
  for (const auto& address : *addresses) {
    auto stream = platform::TcpStream::connect(address, ms);
    if (!stream) {
      failure = std::move(stream.error());
      continue;
    }
    stream->set_read_timeout(ms);
    stream->set_write_timeout(ms);
    if (auto nodelay = stream->set_nodelay(true); !nodelay) return std::unexpected(nodelay.error());
    return stream;
  }
  return std::unexpected(std::move(failure));
}

}  // namespace vemro::net::http
