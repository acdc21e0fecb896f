#pragma once

#include <string>
#include <string_view>

namespace vemro::announce {

// The computer's name as a host label: the part before the first '.',
// every character other than an ASCII letter or digit made one '-', the
// dashes at both ends removed; "vemro-link" when nothing is left.
std::string host_label(std::string_view computer_name);

// The host label of COMPUTERNAME, or of the system's host name when that
// variable is not set or is not valid UTF-8.
std::string host_name();

}  // namespace vemro::announce
