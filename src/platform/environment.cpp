#include "platform/environment.hpp"

#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace vemro::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string system_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name);
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace vemro::platform
