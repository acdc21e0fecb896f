#pragma once

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vemro::testing {

// The output of a shell command (its error stream too) and whether it
// ended well.
struct ShellResult {
  bool ok = false;
  std::string output;
};

inline ShellResult run_shell(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
  result.ok = ::pclose(pipe) == 0;
  return result;
}

// Runs `body` on a thread of its own in a fresh network namespace, once
// the shell command `setup` has prepared it there (brought interfaces up,
// made a virtual Ethernet pair...). What the body starts, threads and
// child processes, stays in that namespace, so that a test that announces
// or answers on the network never reaches a real one. Gives why not when
// the system refuses a namespace or the setup.
inline std::optional<std::string> in_private_network(const std::string& setup, const std::function<void()>& body) {
  std::optional<std::string> refused;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) < 0) {
      refused = std::string("no private network namespace: ") + std::strerror(errno);
      return;
    }
    const ShellResult prepared = run_shell(setup);
    if (!prepared.ok) {
      refused = "the private network could not be set up: " + prepared.output;
      return;
    }
    body();
  });
  worker.join();
  return refused;
}

// The loopback interface up and taking multicast, as the only interface:
// a responder that takes every multicast interface works on it alone.
inline constexpr std::string_view kLoopbackNetwork = "ip link set lo up && ip link set lo multicast on";

}  // namespace vemro::testing
