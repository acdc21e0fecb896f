#pragma once

// How often the threads of a running process stopped to wait: their
// voluntary context switches, as the system counts them in
// /proc/<pid>/task/<tid>/status. A thread that sleeps until there is work
// adds nothing while there is none; one that wakes on a short period adds
// one each period. And how many threads of a name it runs.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vemro::testing {

// Calls `each` with the folder of every thread of the process whose name
// (as the system keeps it: its first 15 bytes) starts with `name`.
template <class Each>
void for_threads_named(int pid, std::string_view name, Each each) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name.starts_with(name.substr(0, 15))) each(task.path());
  }
}

// The number of threads of that name.
inline unsigned thread_count(int pid, std::string_view name) {
  unsigned count = 0;
  for_threads_named(pid, name, [&](const std::filesystem::path&) { ++count; });
  return count;
}

// The sum over the threads of that name.
inline std::uint64_t thread_waits(int pid, std::string_view name) {
  std::uint64_t waits = 0;
  for_threads_named(pid, name, [&](const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kField = "voluntary_ctxt_switches:";
      if (line.starts_with(kField)) waits += std::stoull(line.substr(kField.size()));
    }
  });
  return waits;
}

}  // namespace vemro::testing
