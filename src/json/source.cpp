#include "json/source.hpp"

namespace vemro::json {

// A visitor is only handed the shapes it asked its source for; these
// answer the shapes it did not ask for, should a source hand one anyway.
Result<void> Visitor::visit_seq(SeqAccess&) { return std::unexpected(invalid_type(Found::sequence(), "no sequence")); }

Result<void> Visitor::visit_map(MapAccess&) { return std::unexpected(invalid_type(Found::map(), "no map")); }

}  // namespace vemro::json
