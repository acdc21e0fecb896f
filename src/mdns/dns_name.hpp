#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vemro::mdns {

// The wire limits of a name: 63 bytes in a label, 255 bytes in the whole
// encoded name (length bytes and the final zero included).
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxNameBytes = 255;

// A domain name as its labels, the root's empty label left out. A label
// holds any bytes (a service instance name may carry spaces, dots and
// UTF-8); two names are equal when their labels match with ASCII letters
// compared without regard to case, as DNS compares them.
struct DnsName {
  std::vector<std::string> labels;

  // Bytes of the uncompressed encoding.
  std::size_t wire_length() const;
  // "Vemro Link._vemro-hub._tcp.local." for logs and tests (no escapes).
  std::string to_text() const;

  friend bool operator==(const DnsName& a, const DnsName& b);
};

enum class NameError {
  EmptyLabel,
  LabelTooLong,
  NameTooLong,
};

// Reads "host.local." or "host.local" (the root dot is optional); every
// dot separates labels, so this suits only names made of plain labels.
std::expected<DnsName, NameError> name_from_text(std::string_view text);

// The name with `label` put in front, checked against the wire limits.
std::expected<DnsName, NameError> prepend_label(std::string_view label, const DnsName& parent);

}  // namespace vemro::mdns
