#pragma once

// Runs a check in a child process that holds no privilege over files:
// tests run as root in CI, where permission bits stop nothing, and a file
// or folder that cannot be read or written is otherwise out of reach.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace vemro::testing {

// Whether `check` held in a forked child that, when run as root, first
// became the unprivileged user "nobody" (65534). The folders the check
// uses must be open to others (0755) for it to get there.
inline bool holds_as_other_user(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vemro::testing
