#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mdns/responder.hpp"

// The hub's announcement on the local network: what is announced; the
// protocol work is the responder's.
namespace vemro::announce {

constexpr std::string_view kServiceType = "_vemro-hub._tcp.local.";

// The running responder with the hub's service; the hub stays announced
// while it is held, and says goodbye when it goes.
using Announcement = mdns::Responder;

// Announces the hub `name` (the instance name, unchanged) on `port`, its
// host as `host_label` followed by ".local.", with the text properties
// "api=1" and "confirm=client" and the computer's own addresses. Fails
// with the responder's text when it cannot start or refuses the names.
std::expected<Announcement, std::string> register_service(std::string_view name, std::string_view host_label,
                                                          std::uint16_t port,
                                                          const mdns::ResponderOptions& options = {});

}  // namespace vemro::announce
