/*
 * Compares two records by identity, numbers first, then names and data.
 */
#include "mdns/dns_record.hpp"

namespace vemro::mdns {

bool ResourceRecord::same_record(const ResourceRecord& other) const {
  return type == other.type && rclass == other.rclass && name == other.name && data == other.data;
}

}  // namespace vemro::mdns
