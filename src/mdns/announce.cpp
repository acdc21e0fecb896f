/*
 * Builds the hub's service description from its name, host label and listening address, of which
 * just the port and the family are used, then starts the responder and returns its result, running
 * or an error text, unchanged.
 */
#include "mdns/announce.hpp"

namespace vemro::announce {

std::expected<Announcement, std::string> register_service(std::string_view name, std::string_view host_label,
                                                          const platform::SocketAddress& listening,
                                                          const mdns::ResponderOptions& options) {
  mdns::ServiceDescription description;
  description.type = kServiceType;
  description.instance = name;
  description.host = std::string(host_label) + ".local.";
  description.port = listening.port;
  description.text = {{"api", "1"}, {"confirm", "client"}};
  description.address_families = {listening.family};
  return mdns::Responder::start(description, options);
}

}  // namespace vemro::announce
