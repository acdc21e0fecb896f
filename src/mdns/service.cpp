/*
 * Turns the text description of a DNS-SD service into wire names and TXT strings, and those into
 * the resource records to answer with on one interface. The describe step is the gate: it checks
 * type, instance, host and text in that order and stops at the first broken rule. The
 * service_records step checks nothing again, so it expects a Service that came through describe,
 * and filters the given addresses by family.
 */
#include "mdns/service.hpp"

#include <algorithm>

#include "base/ascii_case.hpp"

namespace vemro::mdns {

namespace {

// A TXT string goes on the wire behind a single length byte, which can count no further than this.
constexpr std::size_t kMaxTextBytes = 255;

// The size test comes first because back() needs a label; it also turns down a bare "local".
bool under_local(const DnsName& name) {
  return name.labels.size() >= 2 && base::equals_ignoring_ascii_case(name.labels.back(), "local");
}

// The three labels of "_vemro-hub._tcp.local." are "_vemro-hub", "_tcp" and "local". A subtype in
// front would make more labels and fail, and so does a lone "_" as the first label.
bool valid_type(const DnsName& name) {
  if (name.labels.size() != 3 || !under_local(name)) return false;
  const std::string& protocol = name.labels[1];
  const bool known_protocol =
      base::equals_ignoring_ascii_case(protocol, "_tcp") || base::equals_ignoring_ascii_case(protocol, "_udp");
  return known_protocol && name.labels[0].size() >= 2 && name.labels[0][0] == '_';
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 letter are negative and would pass for
    // control characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// A '=' in the key would move the split between key and value, since readers cut at the first one.
// Values may hold it.
bool valid_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '='; });
}

}  // namespace

const DnsName& service_enumeration_name() {
  static const DnsName name{{"_services", "_dns-sd", "_udp", "local"}};
  return name;
}

std::expected<Service, DescriptionError> describe(const ServiceDescription& description) {
  Service service;
  auto type = name_from_text(description.type);
  if (!type || !valid_type(*type)) return std::unexpected(DescriptionError::BadType);
  service.type = std::move(*type);

  if (has_control_character(description.instance)) return std::unexpected(DescriptionError::BadInstance);
  // The instance name is built from service.type, so the type must be in place by now.
  auto instance = prepend_label(description.instance, service.type);
  if (!instance) return std::unexpected(DescriptionError::BadInstance);
  service.instance = std::move(*instance);

  auto host = name_from_text(description.host);
  if (!host || !under_local(*host)) return std::unexpected(DescriptionError::BadHost);
  service.host = std::move(*host);

  service.port = description.port;
  for (const auto& [key, value] : description.text) {
    // The 1 stands for the "=" put between the two: a key of 4 bytes leaves 250 for the value.
    if (!valid_key(key) || key.size() + 1 + value.size() > kMaxTextBytes) {
      return std::unexpected(DescriptionError::BadText);
    }
    service.text.strings.push_back(key + "=" + value);
  }
  service.address_families = description.address_families;
  return service;
}

std::vector<ResourceRecord> service_records(const Service& service,
                                            const std::vector<platform::InterfaceAddress>& addresses) {
  std::vector<ResourceRecord> records;
  // Other responders may answer under the two PTR names as well, so these records go without the
  // cache-flush bit; with it, listeners would drop the others' answers.
  records.push_back({service_enumeration_name(), rtype::PTR, kClassIn, false, kOtherRecordTtl, PtrData{service.type}});
  records.push_back({service.type, rtype::PTR, kClassIn, false, kOtherRecordTtl, PtrData{service.instance}});
  records.push_back(
      {service.instance, rtype::SRV, kClassIn, true, kHostRecordTtl, SrvData{0, 0, service.port, service.host}});
  records.push_back({service.instance, rtype::TXT, kClassIn, true, kOtherRecordTtl, service.text});
  const auto& families = service.address_families;
  for (const auto& entry : addresses) {
    const auto& address = entry.address;
    if (std::find(families.begin(), families.end(), address.family) == families.end()) continue;
    if (address.family == platform::SocketAddress::Family::V4) {
      Ipv4Data v4;
      // An IPv4 address fills just the first four of the bytes.
      std::copy_n(address.bytes.begin(), 4, v4.bytes.begin());
      records.push_back({service.host, rtype::A, kClassIn, true, kHostRecordTtl, v4});
    } else {
      records.push_back({service.host, rtype::AAAA, kClassIn, true, kHostRecordTtl, Ipv6Data{address.bytes}});
    }
  }
  return records;
}

}  // namespace vemro::mdns
