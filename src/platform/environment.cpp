/*
 * Reads settings from the environment and the system, and turns a missing answer into an absent or
 * empty value.
 */
#include "platform/environment.hpp"

#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace vemro::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  // getenv needs a terminating zero, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> user_state_folder() {
  const auto set = [](std::string_view name) {
    auto value = environment_variable(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  if (auto local = set("LOCALAPPDATA")) return std::filesystem::path(*local);
  // A relative path is passed over in favour of HOME, since its meaning would change with the
  // current folder.
  if (auto xdg = set("XDG_STATE_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg);
  }
  if (auto home = set("HOME")) return std::filesystem::path(*home) / ".local" / "state";
  return std::nullopt;
}

std::string system_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the size and stays zero, so the name is terminated even when it
  // is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name);
}

// This holds for the whole process, sockets included: such a write then fails with EPIPE.
void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

long process_id() { return static_cast<long>(::getpid()); }

}  // namespace vemro::platform
