/*
 * Carries the link's bytes over a connected TCP stream and makes such streams. connect_tcp goes
 * through connect_explained, which swaps the error text of a refused or silent connection for its
 * caller's wording, then sets the waits that pace TcpLink::read. Failures are told apart by their
 * kind alone, so closed_by_machine and is_closed must keep agreeing on ConnectionAborted.
 */
#include "link/tcp_link.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "net/http_connect.hpp"

namespace vemro::link {

using platform::IoKind;
using platform::IoResult;

IoResult<std::size_t> TcpLink::read(std::span<char> buffer) {
  // Must come before the socket is read: a read into no space could give 0 bytes, which is taken
  // below for the peer's close.
  if (buffer.empty()) return 0;
  auto count = stream_.read(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
  if (count) {
    // A stream read that succeeds with 0 bytes is the end of the stream, whereas this method's own
    // 0 means that nothing came yet.
    if (*count == 0) return std::unexpected(transport::closed_by_machine());
    return *count;
  }
  const IoKind kind = count.error().kind;
  // An expired read wait can arrive as WouldBlock or TimedOut, depending on the platform. Neither
  // ends the session, and nor does an interrupted call.
  if (kind == IoKind::WouldBlock || kind == IoKind::TimedOut || kind == IoKind::Interrupted) return 0;
  if (transport::is_closed(count.error())) return std::unexpected(transport::closed_by_machine());
  return std::unexpected(std::move(count.error()));
}

IoResult<void> TcpLink::write_all(std::string_view bytes) { return stream_.write_all(bytes); }

}  // namespace vemro::link

namespace vemro::transport {

using platform::IoError;
using platform::IoKind;

IoError closed_by_machine() {
  return {IoKind::ConnectionAborted,
          i18n::text_string("connexion fermée par la machine", "connection closed by the machine")};
}

bool is_closed(const IoError& error) { return error.kind == IoKind::ConnectionAborted; }

platform::IoResult<platform::TcpStream> connect_explained(std::string_view host, std::uint16_t port,
                                                          std::chrono::milliseconds timeout, ConnectTexts texts) {
  const std::string_view trimmed = i18n::trim(host);
  auto stream = net::http::connect(trimmed, port, timeout);
  if (stream) return stream;
  // Only the text is replaced, so callers can still branch on the kind.
  switch (stream.error().kind) {
    case IoKind::ConnectionRefused:
      return std::unexpected(IoError{IoKind::ConnectionRefused, texts.refused(trimmed, port)});
    case IoKind::TimedOut:
    case IoKind::WouldBlock: return std::unexpected(IoError{stream.error().kind, texts.silent(trimmed, port)});
    default: return stream;
  }
}

platform::IoResult<platform::TcpStream> connect_tcp(std::string_view host, std::uint16_t port,
                                                    std::chrono::milliseconds timeout) {
  auto stream = connect_explained(
      host, port, timeout,
      {[](std::string_view host, std::uint16_t port) {
         return i18n::format(
             "connexion refusée par {}:{} : vérifiez l'adresse et le port (23 pour la plupart des cartes GRBL en "
             "Wi-Fi)",
             "connection refused by {}:{}: check the address and port (23 for most Wi-Fi GRBL boards)", host, port);
       },
       [](std::string_view host, std::uint16_t port) {
         return i18n::format("pas de réponse de {}:{} : la machine est-elle allumée et sur le même réseau ?",
                             "no answer from {}:{}: is the machine switched on and on the same network?", host, port);
       }});
  if (!stream) return stream;
  // Replaces the connect time-out left on the stream: with 3000 ms there, one quiet read would
  // hold the session thread for 3 s instead of 5 ms.
  stream->set_read_timeout(link::TcpLink::kReadWaitMs);
  stream->set_write_timeout(link::TcpLink::kSendTimeoutMs);
  return stream;
}

}  // namespace vemro::transport
