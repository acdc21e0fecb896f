#pragma once

// What a process of this machine costs, as the system counts it: resident
// memory (VmRSS in /proc/<pid>/status), its peak since the start or since
// reset_peak (VmHWM), and the processor time of all its threads (utime +
// stime in /proc/<pid>/stat).

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vemro::system_bench {

struct ProcessUsage {
  double resident_mib = 0;
  double peak_mib = 0;
  double cpu_seconds = 0;
};

inline std::optional<ProcessUsage> process_usage(pid_t pid) {
  const std::filesystem::path folder = "/proc/" + std::to_string(pid);
  ProcessUsage usage;
  bool resident_found = false;
  std::ifstream status(folder / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      usage.resident_mib = std::stod(line.substr(6)) / 1024;  // the line counts kB
      resident_found = true;
    }
    if (line.starts_with("VmHWM:")) usage.peak_mib = std::stod(line.substr(6)) / 1024;
  }
  // The command name (field 2) is in parentheses and may hold blanks: the
  // fields are counted from the last ')' on, which ends field 2.
  std::ifstream stat_file(folder / "stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (!resident_found || name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) user = std::stoull(field);
    if (number == 15) system = std::stoull(field);
  }
  usage.cpu_seconds = static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return usage;
}

// Makes the peak start again from the resident memory of the moment.
inline bool reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace vemro::system_bench
