#pragma once

#include <nlohmann/json_fwd.hpp>

#include "protocol/link_status.hpp"

namespace vemro::vue {

// One event as clients read it: {"kind": name, ...facts}. The texts are
// those the driver or the link made, in the language of that moment; a
// failed journal write and a failed settings backup both read
// "journal_error".
nlohmann::json event_json(const LinkEvent& event);

}  // namespace vemro::vue
