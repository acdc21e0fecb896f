#include "hub/client_identity.hpp"

#include "i18n/trim.hpp"
#include "net/percent_coding.hpp"

namespace vemro::hub {

namespace {

// The first `count` characters of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return std::string(text.substr(0, end));
}

std::string name_or_peer(const std::optional<std::string>& field, const std::string& peer) {
  if (!field || i18n::trim(*field).empty()) return peer;
  return first_characters(*field, ClientIdentity::kMaxCharacters);
}

}  // namespace

ClientIdentity ClientIdentity::from_request(const http_server::HttpRequest& request) {
  return ClientIdentity{name_or_peer(request.device, request.peer), name_or_peer(request.client, request.peer),
                        request.peer};
}

}  // namespace vemro::hub

namespace vemro::service {

std::string percent_decode(std::string_view text) { return net::http::percent_decode_keep_plus(text); }

}  // namespace vemro::service
