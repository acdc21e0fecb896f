#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The extra lines of grblHAL and FluidNC controllers: their option list,
// card listings, setting descriptions and levelled messages. Each reader
// takes the text without its square brackets.
namespace vemro::machine {

// Features the controller announces in "NEWOPT:".
struct ExtensionFlags {
  bool sd = false;   // may list and run the files of its card
  bool tc = false;   // handles M6 itself
  bool atc = false;  // has an automatic tool changer
  bool enums = false;
  bool network = false;  // ETH or WIFI
  bool operator==(const ExtensionFlags&) const = default;
};

// One file of the controller's card.
struct CardFile {
  std::string name;
  std::optional<uint64_t> size;  // bytes
  bool operator==(const CardFile&) const = default;
};

// One setting as the controller describes it.
struct SettingDescription {
  uint32_t number = 0;
  std::string label;  // never empty
  std::string unit;   // may be empty
  bool operator==(const SettingDescription&) const = default;
};

// A controller message split from its level prefix.
struct ControllerMessage {
  bool debug = false;
  uint8_t level = 2;  // notice level: 2 information, 3 warning or error
  std::string text;
  bool operator==(const ControllerMessage&) const = default;
};

namespace extensions {

// Reads the items after "NEWOPT:" ("VARSPINDLE,ENUMS,SD,ATC"). Items are
// matched in capitals only; ATC also sets tc, ETH and WIFI set network.
ExtensionFlags parse_newopt(std::string_view items);

// "FILE:/jobs/plate.nc|SIZE:20480"; none without a name.
std::optional<CardFile> parse_file_line(std::string_view line);

// "SETTING:110|5|X-axis maximum rate|mm/min|..."; none without a number
// or a label.
std::optional<SettingDescription> parse_setting_line(std::string_view line);

// Splits a "[MSG:" text by its prefix (INFO:, WARN:, ERR:, ERROR:, DBG:,
// DEBUG:, any case); a text without one is information.
ControllerMessage message_level(std::string_view text);

// 1 to 128 printable ASCII bytes, none of which the controller would read
// as a real-time command or a command start ('!', '$', '?', '~').
bool valid_file_name(std::string_view name);

}  // namespace extensions
}  // namespace vemro::machine
