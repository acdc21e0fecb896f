/*
 * Checks, row by row, how a typed host becomes the base address of the pendant page and how that
 * base becomes the full link. A row pairs an input with the text expected, or with nullopt when
 * the input must be refused. The first table calls normalize_host alone; the second calls
 * pendant_url, which shows the same default port and the same refusals before the path and the
 * code are added.
 */
#include "link/pendant_url.hpp"

#include <gtest/gtest.h>

namespace vemro::reseau {
namespace {

TEST(PendantUrl, BaseAddressOfAHost) {
  struct Case {
    std::string_view host;
    // nullopt means refused, as for "host:65536", one above the largest port number.
    std::optional<std::string_view> base;
  };
  const Case kCases[] = {
      {"host.local:46590", "http://host.local:46590"},
      {"host.local", "http://host.local:46590"},
      {" Atelier.local ", "http://Atelier.local:46590"},  // case kept as typed
      {"192.168.1.4:8080/", "http://192.168.1.4:8080"},
      {"192.168.1.4:+8080//", "http://192.168.1.4:+8080"},
      {"http://host/pendant", "http://host:46590"},
      {"HTTP://host:80", "http://host:80"},
      {"::1", "http://[::1]:46590"},
      {"[::1]", "http://[::1]:46590"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"https://host", std::nullopt},
      {"HTTPS:host", std::nullopt},
      {"Http://host", std::nullopt},  // only all-lower or all-upper scheme is dropped
      {"host:abc", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:", std::nullopt},
      {":80", std::nullopt},
      {"[::1", std::nullopt},
      {"::1]", std::nullopt},
      {"user@host", std::nullopt},
      {"a b", std::nullopt},
      {"host?x", std::nullopt},
      {"host#x", std::nullopt},
      {"", std::nullopt},
      {" \t/ ", std::nullopt},
  };
  for (const Case& c : kCases) {
    // The expected view is read only when there is one: dereferencing an empty optional is
    // undefined.
    EXPECT_EQ(normalize_host(c.host), c.base ? std::optional<std::string>(*c.base) : std::nullopt) << c.host;
  }
}

TEST(PendantUrl, CodeGoesInTheFragmentOnlyWhenWellFormed) {
  struct Case {
    std::string_view host;
    // nullopt is no code at all; a malformed one, such as the seven characters of "abcd123", gives
    // the same bare link instead of a refusal.
    std::optional<std::string_view> code;
    std::optional<std::string_view> url;
  };
  const Case kCases[] = {
      {"192.168.1.5", " abcd1234 ", "http://192.168.1.5:46590/pendant#code=ABCD1234"},
      {"192.168.1.5", "AB12cd34", "http://192.168.1.5:46590/pendant#code=AB12CD34"},
      {"192.168.1.5", std::nullopt, "http://192.168.1.5:46590/pendant"},
      {"192.168.1.5", "abcd123", "http://192.168.1.5:46590/pendant"},
      {"192.168.1.5", "abcd12345", "http://192.168.1.5:46590/pendant"},
      {"192.168.1.5", "abcd-123", "http://192.168.1.5:46590/pendant"},
      {"192.168.1.5", "abcdé12", "http://192.168.1.5:46590/pendant"},  // 8 bytes, 7 characters
      {"https://192.168.1.5", "ABCD1234", std::nullopt},
      {"   ", "ABCD1234", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(pendant_url(c.host, c.code), c.url ? std::optional<std::string>(*c.url) : std::nullopt)
        << c.host << " " << c.code.value_or("(none)");
  }
}

}  // namespace
}  // namespace vemro::reseau
