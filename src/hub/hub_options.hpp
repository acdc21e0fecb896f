#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The command line of vemro-hub.
namespace vemro::hub {

inline constexpr std::uint16_t kDefaultListenPort = 46590;
inline constexpr std::string_view kDefaultName = "Vemro Link";

// Where the main loop looks for the machine.
struct SerialTarget {
  std::optional<std::string> port;   // none: automatic detection
  std::vector<std::string> ignored;  // --ignorer, in command-line order
  bool operator==(const SerialTarget&) const = default;
};
struct NetworkTarget {
  std::string address;  // as typed
  bool operator==(const NetworkTarget&) const = default;
};
struct VirtualTarget {
  double speed = 1.0;
  bool operator==(const VirtualTarget&) const = default;
};
using MachineTarget = std::variant<SerialTarget, NetworkTarget, VirtualTarget>;

struct HubOptions {
  MachineTarget target;
  std::uint16_t listen_port = kDefaultListenPort;
  std::string name = std::string(kDefaultName);
  std::optional<std::filesystem::path> studio;
  std::optional<std::filesystem::path> data_folder;
  std::optional<std::filesystem::path> profile_file;
  std::optional<std::string> machine_id;
  std::optional<std::string> language;  // the last --langue
  bool announce = true;
  bool code_mode = false;
  bool pendant_mode = false;

  bool operator==(const HubOptions&) const = default;
};

// --aide, --help or -h: the usage text, then status 0.
struct HelpRequest {
  bool operator==(const HelpRequest&) const = default;
};
// An unknown argument, a missing value or an invalid one: the usage text,
// then status 1.
struct UsageError {
  bool operator==(const UsageError&) const = default;
};

using CommandLine = std::variant<HubOptions, HelpRequest>;

// Reads the arguments (the program name left out) from left to right; a
// repeated option takes its last value, --ignorer values add up.
std::expected<CommandLine, UsageError> parse_command_line(std::span<const std::string_view> arguments);

// The six lines of the usage text, French only, each ended by a line feed.
std::string usage_text();

}  // namespace vemro::hub
