#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "mdns/dns_name.hpp"

namespace vemro::mdns {

// Record types this responder reads, writes or is asked about.
namespace rtype {
constexpr std::uint16_t A = 1;
constexpr std::uint16_t PTR = 12;
constexpr std::uint16_t TXT = 16;
constexpr std::uint16_t AAAA = 28;
constexpr std::uint16_t SRV = 33;
constexpr std::uint16_t NSEC = 47;
constexpr std::uint16_t ANY = 255;
}  // namespace rtype

constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kClassAny = 255;

struct Ipv4Data {
  std::array<std::uint8_t, 4> bytes{};
  bool operator==(const Ipv4Data&) const = default;
};

struct Ipv6Data {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Ipv6Data&) const = default;
};

struct PtrData {
  DnsName target;
  bool operator==(const PtrData&) const = default;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  DnsName target;
  bool operator==(const SrvData&) const = default;
};

// Character strings of at most 255 bytes each, in order. An empty list is
// written as one empty string, as a TXT record may not be empty.
struct TxtData {
  std::vector<std::string> strings;
  bool operator==(const TxtData&) const = default;
};

// The types that exist at the next name (for this responder: at the owner
// name itself), in ascending order.
struct NsecData {
  DnsName next;
  std::vector<std::uint16_t> types;
  bool operator==(const NsecData&) const = default;
};

// The data of any other type, kept as it came.
struct OpaqueData {
  std::vector<std::uint8_t> bytes;
  bool operator==(const OpaqueData&) const = default;
};

using RecordData = std::variant<OpaqueData, Ipv4Data, Ipv6Data, PtrData, SrvData, TxtData, NsecData>;

struct ResourceRecord {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t rclass = kClassIn;  // without the cache-flush bit
  // The record is the whole set of its name and type: older copies in a
  // cache go (multicast answers only).
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  RecordData data;

  // Same name, type, class and data; the time to live and the cache-flush
  // bit are not part of a record's identity.
  bool same_record(const ResourceRecord& other) const;
  bool operator==(const ResourceRecord&) const = default;
};

}  // namespace vemro::mdns
