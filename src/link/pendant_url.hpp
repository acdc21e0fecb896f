#pragma once

#include <optional>
#include <string>
#include <string_view>

// The address of the phone pendant page, which the hub prints with a QR
// code so that a phone opens it already paired.
namespace vemro::reseau {

// The listen port the hub uses unless told another.
inline constexpr std::string_view kDefaultPort = "46590";

// The hub's base address from a host text with or without a port
// ("host.local", "192.168.1.4:8080/", "::1", "http://[::1]:8080"):
// "http://" and the host with its port, 46590 when none is given. None for
// a blank text, an "https:" address, a host holding a space, '#', '?' or
// '@', unbalanced brackets, or a port that is not a 16-bit number.
std::optional<std::string> normalize_host(std::string_view host);

// The base address followed by "/pendant", and by "#code=" and the pairing
// code when the code, trimmed and upper-cased, is exactly 8 ASCII letters
// or digits (any other code is left out). None when the host gives no
// base address.
std::optional<std::string> pendant_url(std::string_view host, std::optional<std::string_view> code);

}  // namespace vemro::reseau
