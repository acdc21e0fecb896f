/*
 * Lifts the soft limit on open descriptors as far as the hard limit allows and reports the result.
 */
#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

namespace vemro::platform {

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // When the system refuses, the old values stay in place, so the result is still the limit in
    // force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vemro::platform
