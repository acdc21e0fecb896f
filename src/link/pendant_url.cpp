/*
 * Builds the pendant's web address from a host as typed. normalize_host strips the blanks, the
 * scheme and any path, checks what remains and adds the default port when none is given;
 * pendant_url then appends the page and the code. An unusable host gives no address, while an
 * unusable code is left out and the address still returned.
 */
#include "link/pendant_url.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/ascii_case.hpp"
#include "base/read_number.hpp"
#include "i18n/trim.hpp"

namespace vemro::reseau {
namespace {

constexpr std::size_t kCodeLength = 8;

// An optional '+' then decimal digits only, at most 65535.
bool is_port(std::string_view text) { return base::read_unsigned<std::uint16_t>(text).has_value(); }

}  // namespace

std::optional<std::string> normalize_host(std::string_view host) {
  std::string_view text = i18n::trim(host);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty() || base::starts_with_ignoring_ascii_case(text, "https:")) return std::nullopt;
  if (text.starts_with("http://") || text.starts_with("HTTP://")) text.remove_prefix(7);

  // Drops a path: "box:81/page" goes on as "box:81".
  const std::string_view authority = text.substr(0, text.find('/'));
  if (authority.empty() || authority.find_first_of(" #?@") != std::string_view::npos) {
    return std::nullopt;
  }
  const bool bracketed = authority.starts_with('[');
  if (bracketed != (authority.find(']') != std::string_view::npos)) return std::nullopt;

  const std::size_t colon = authority.rfind(':');
  // There is no host before the colon, as in ":81"; this also keeps `colon - 1` below within the
  // text.
  if (colon == 0) return std::nullopt;
  if (colon != std::string_view::npos) {
    // The last colon gives a port when it is the only one, or follows the
    // closing bracket of an IPv6 address.
    const bool only = authority.find(':') == colon;
    // "[fe80::1]:81" keeps its port 81, while the last colon of "fe80::1" belongs to the address,
    // which gets brackets and the default port.
    if (only || authority[colon - 1] == ']') {
      if (!is_port(authority.substr(colon + 1))) return std::nullopt;
      return "http://" + std::string(authority);
    }
  }
  std::string base = "http://";
  // A bare IPv6 address goes between brackets before its port.
  if (colon != std::string_view::npos && !bracketed) {
    base += '[';
    base += authority;
    base += ']';
  } else {
    base += authority;
  }
  base += ':';
  base += kDefaultPort;
  return base;
}

std::optional<std::string> pendant_url(std::string_view host, std::optional<std::string_view> code) {
  std::optional<std::string> address = normalize_host(host);
  if (!address) return std::nullopt;
  *address += "/pendant";
  if (code) {
    const std::string_view trimmed = i18n::trim(*code);
    // The code must be exactly 8 ASCII letters or digits after trimming: "ab12cd34" is appended as
    // "#code=AB12CD34".
    if (trimmed.size() == kCodeLength && std::ranges::all_of(trimmed, base::is_ascii_alnum)) {
      *address += "#code=";
      std::ranges::transform(trimmed, std::back_inserter(*address), base::ascii_upper);
    }
  }
  return address;
}

}  // namespace vemro::reseau
