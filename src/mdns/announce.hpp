#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "mdns/responder.hpp"
#include "platform/resolve.hpp"

// The hub's announcement on the local network: what is announced; the
// protocol work is the responder's.
namespace vemro::announce {

constexpr std::string_view kServiceType = "_vemro-hub._tcp.local.";

// The running responder with the hub's service; the hub stays announced
// while it is held, and says goodbye when it goes.
using Announcement = mdns::Responder;

// Announces the hub `name` (the instance name, unchanged), its host as
// `host_label` followed by ".local.", with the text properties "api=1" and
// "confirm=client". `listening` is the wildcard address that the hub's
// server is bound to: the service names its port, and the host only the
// computer's own addresses of its family, where the hub answers. Fails
// with the responder's text when it cannot start or refuses the names.
std::expected<Announcement, std::string> register_service(std::string_view name, std::string_view host_label,
                                                          const platform::SocketAddress& listening,
                                                          const mdns::ResponderOptions& options = {});

}  // namespace vemro::announce
