/*
 * Finds the LinkRecords kept among a link's own attachments.
 */
#include "protocol/link_records.hpp"

#include "link/link.hpp"

namespace vemro::vue {

LinkRecords& records_of(link::Link& link) { return link.attachments().get<LinkRecords>(); }

}  // namespace vemro::vue
