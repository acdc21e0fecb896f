#pragma once

#include <string>
#include <string_view>

namespace vemro::station {

// The name of a machine's own folders (settings backups, interrupted job,
// usage counters), made from its profile id: ASCII letters, digits, '_'
// and '-' are kept, every other character (a whole UTF-8 sequence counts
// as one) becomes '-'; "machine" when only dashes are left. A simulated
// machine gets "-cnc-virtuelle" appended, so that its files never mix with
// those of the real machine of the same profile.
std::string machine_slug(std::string_view profile_id, bool virtual_machine);

}  // namespace vemro::station
