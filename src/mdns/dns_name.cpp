/*
 * Builds, measures, prints and compares domain names held as lists of labels. Both builders refuse
 * empty or overlong labels at once, then measure the finished name with wire_length.
 */
#include "mdns/dns_name.hpp"

#include <algorithm>

#include "base/ascii_case.hpp"

namespace vemro::mdns {

std::size_t DnsName::wire_length() const {
  // One byte for the root's zero, then a length byte per label: "host.local." takes 1 + 5 + 6 =
  // 12.
  std::size_t length = 1;
  for (const auto& label : labels) length += 1 + label.size();
  return length;
}

std::string DnsName::to_text() const {
  std::string text;
  for (const auto& label : labels) {
    text += label;
    text += '.';
  }
  return text.empty() ? "." : text;
}

bool operator==(const DnsName& a, const DnsName& b) {
  return std::equal(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                    [](const std::string& x, const std::string& y) { return base::equals_ignoring_ascii_case(x, y); });
}

std::expected<DnsName, NameError> name_from_text(std::string_view text) {
  // A single final dot is removed, so "host.." still fails with EmptyLabel, while "" and "." both
  // give the root name.
  if (text.ends_with('.')) text.remove_suffix(1);
  DnsName name;
  if (text.empty()) return name;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty()) return std::unexpected(NameError::EmptyLabel);
    if (label.size() > kMaxLabelBytes) return std::unexpected(NameError::LabelTooLong);
    name.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (name.wire_length() > kMaxNameBytes) return std::unexpected(NameError::NameTooLong);
  return name;
}

// The label is taken whole: a dot inside it stays part of it, where name_from_text would split
// there.
std::expected<DnsName, NameError> prepend_label(std::string_view label, const DnsName& parent) {
  if (label.empty()) return std::unexpected(NameError::EmptyLabel);
  if (label.size() > kMaxLabelBytes) return std::unexpected(NameError::LabelTooLong);
  DnsName name;
  name.labels.reserve(parent.labels.size() + 1);
  name.labels.emplace_back(label);
  name.labels.insert(name.labels.end(), parent.labels.begin(), parent.labels.end());
  if (name.wire_length() > kMaxNameBytes) return std::unexpected(NameError::NameTooLong);
  return name;
}

}  // namespace vemro::mdns
