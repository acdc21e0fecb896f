/*
 * Reads the text of controller lines into plain values: announced options, card files, setting
 * descriptions and levelled messages. The first three split their text with one shared field
 * walker, which a reader can stop early by returning false. A file or setting line with the wrong
 * opening, or without a required field, gives none rather than a half-filled result. Nothing is
 * kept between calls, so the order of calls does not matter.
 */
#include "gcode/extensions.hpp"

#include <array>

#include "base/ascii_case.hpp"
#include "base/read_number.hpp"
#include "i18n/trim.hpp"

namespace vemro::machine::extensions {
namespace {

// Calls `take` with each piece between `separator`s, until it returns false.
template <class Take>
void for_each_field(std::string_view text, char separator, Take take) {
  // An empty text still gives one empty piece, and "a,,b" gives three, the middle one empty. The
  // last piece has no separator after it, so the loop must end there before at + 1 is used.
  while (true) {
    const size_t at = text.find(separator);
    if (!take(text.substr(0, at)) || at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

struct MessagePrefix {
  std::string_view prefix;
  uint8_t level;
  bool debug;
};

// "ERR:" is tried before "ERROR:"; the two cannot both match, since the
// fourth character of "ERROR:" is not ':'.
constexpr std::array<MessagePrefix, 6> kMessagePrefixes = {{
    {"INFO:", 2, false},
    {"WARN:", 2, false},
    {"ERR:", 3, false},
    {"ERROR:", 3, false},
    {"DBG:", 2, true},
    {"DEBUG:", 2, true},
}};

}  // namespace

ExtensionFlags parse_newopt(std::string_view items) {
  ExtensionFlags flags;
  for_each_field(items, ',', [&](std::string_view raw) {
    const std::string_view item = i18n::trim(raw);
    if (item == "SD") flags.sd = true;
    if (item == "TC") flags.tc = true;
    if (item == "ATC") flags.atc = flags.tc = true;
    if (item == "ENUMS") flags.enums = true;
    if (item == "ETH" || item == "WIFI") flags.network = true;
    return true;
  });
  return flags;
}

std::optional<CardFile> parse_file_line(std::string_view line) {
  if (!line.starts_with("FILE:")) return std::nullopt;
  std::string_view rest = line.substr(5);
  const size_t bar = rest.find('|');
  CardFile file{std::string(i18n::trim(rest.substr(0, bar))), std::nullopt};
  if (file.name.empty()) return std::nullopt;
  if (bar == std::string_view::npos) return file;
  for_each_field(rest.substr(bar + 1), '|', [&](std::string_view raw) {
    const std::string_view field = i18n::trim(raw);
    if (field.size() <= 4 || !field.starts_with("SIZE:")) return true;
    file.size = base::read_unsigned<std::uint64_t>(i18n::trim(field.substr(5)));
    // Stopping here makes the first SIZE field win; later ones are not looked at.
    return false;
  });
  return file;
}

std::optional<SettingDescription> parse_setting_line(std::string_view line) {
  if (!line.starts_with("SETTING:")) return std::nullopt;
  std::array<std::string_view, 4> fields;
  size_t count = 0;
  for_each_field(line.substr(8), '|', [&](std::string_view field) {
    if (count < fields.size()) fields[count] = i18n::trim(field);
    ++count;
    return count < fields.size();
  });
  // Three pieces are enough, since the unit may be missing. The walk stops at the fourth, so text
  // after the unit is ignored.
  if (count < 3) return std::nullopt;
  const auto number = base::read_unsigned<std::uint32_t>(fields[0]);
  if (!number || fields[2].empty()) return std::nullopt;
  return SettingDescription{*number, std::string(fields[2]), count >= 4 ? std::string(fields[3]) : std::string()};
}

ControllerMessage message_level(std::string_view text) {
  text = i18n::trim(text);
  for (const MessagePrefix& p : kMessagePrefixes) {
    if (base::starts_with_ignoring_ascii_case(text, p.prefix)) {
      return {p.debug, p.level, std::string(i18n::trim(text.substr(p.prefix.size())))};
    }
  }
  return {false, 2, std::string(text)};
}

bool valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7E).
    if (c < 0x20 || c > 0x7E || c == '!' || c == '$' || c == '?' || c == '~') return false;
  }
  return true;
}

}  // namespace vemro::machine::extensions
