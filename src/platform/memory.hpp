#pragma once

#include <cstddef>

namespace vemro::platform {

// Asks the system to back a large buffer (a G-code job of many megabytes)
// with large pages where it offers them on request: in 4 KiB pages the
// first-touch faults cost more than filling the buffer. Small buffers and
// systems without the feature are left as they are.
void advise_large_pages(char* data, std::size_t size);

}  // namespace vemro::platform
