#include "profiles/catalogue.hpp"

namespace vemro::catalogue {
namespace {

// Built on first use so that a start-up without `--machine` never pays for
// reading the text. A text that does not read gives an empty list for the
// rest of the process: the program image cannot change, so retrying is
// pointless.
const std::vector<CatalogEntry>& entries() {
  static const std::vector<CatalogEntry> list = [] {
    auto parsed = parse(builtin_text());
    return parsed ? std::move(*parsed) : std::vector<CatalogEntry>{};
  }();
  return list;
}

}  // namespace

const CatalogEntry* lookup(std::string_view id) {
  for (const CatalogEntry& entry : entries()) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace vemro::catalogue
