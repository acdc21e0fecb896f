#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "mdns/dns_name.hpp"
#include "mdns/dns_record.hpp"
#include "platform/network_interfaces.hpp"

namespace vemro::mdns {

using AddressFamilies = std::vector<platform::SocketAddress::Family>;

// A service as its owner describes it, in text.
struct ServiceDescription {
  std::string type;      // "_vemro-hub._tcp.local."
  std::string instance;  // "Vemro Link": one label, any UTF-8
  std::string host;      // "atelier.local."
  std::uint16_t port = 0;
  // Text properties, in order: "key=value" each.
  std::vector<std::pair<std::string, std::string>> text;
  // The address families on which the service answers: the host's address
  // records name the interfaces' addresses of these families alone, so
  // that no one is sent where nothing listens.
  AddressFamilies address_families = {platform::SocketAddress::Family::V4, platform::SocketAddress::Family::V6};
};

// The same service as the names and data that go on the wire.
struct Service {
  DnsName type;
  DnsName instance;  // the instance label in front of the type
  DnsName host;
  std::uint16_t port = 0;
  TxtData text;
  AddressFamilies address_families;  // as described
};

// What a description breaks.
enum class DescriptionError {
  // Not "_name._tcp" or "_name._udp" under "local".
  BadType,
  // Empty, longer than a label, or holding a control character.
  BadInstance,
  // Not a name under "local", or too long.
  BadHost,
  // An empty key, a key with '=' or outside printable ASCII, or a
  // property longer than 255 bytes.
  BadText,
};

std::expected<Service, DescriptionError> describe(const ServiceDescription& description);

// Times to live: records that name a host (its addresses, the SRV that
// points to it) live two minutes, the others 75 minutes.
constexpr std::uint32_t kHostRecordTtl = 120;
constexpr std::uint32_t kOtherRecordTtl = 4500;

// The records the service answers with on one interface: the service-type
// enumeration PTR, the service PTR, SRV, TXT, and the host's address
// records from that interface's addresses of the service's families.
// Records that only this responder may hold carry the cache-flush bit.
std::vector<ResourceRecord> service_records(const Service& service,
                                            const std::vector<platform::InterfaceAddress>& addresses);

// The name under which DNS-SD browsers enumerate service types.
const DnsName& service_enumeration_name();

}  // namespace vemro::mdns
