#include "mdns/announce.hpp"

namespace vemro::announce {

std::expected<Announcement, std::string> register_service(std::string_view name, std::string_view host_label,
                                                          std::uint16_t port, const mdns::ResponderOptions& options) {
  mdns::ServiceDescription description;
  description.type = kServiceType;
  description.instance = name;
  description.host = std::string(host_label) + ".local.";
  description.port = port;
  description.text = {{"api", "1"}, {"confirm", "client"}};
  return mdns::Responder::start(description, options);
}

}  // namespace vemro::announce
