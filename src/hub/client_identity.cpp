/*
 * Builds a client's identity from two optional header fields; clients behind one address that send
 * no usable device field therefore share one device id.
 */
#include "hub/client_identity.hpp"

#include "base/utf8.hpp"
#include "i18n/trim.hpp"
#include "net/percent_coding.hpp"

namespace vemro::hub {

namespace {

std::string name_or_peer(const std::optional<std::string>& field, const std::string& peer) {
  if (!field || i18n::trim(*field).empty()) return peer;
  // Trimming serves only the blank test above: the kept text retains its outer spaces.
  return std::string(base::first_characters(*field, ClientIdentity::kMaxCharacters));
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
