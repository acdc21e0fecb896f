/*
 * Turns a device profile into the options a machine is built with. from_profile starts from the
 * defaults of MachineOptions and overwrites them with what the profile gives, so an unusable
 * number, such as a negative warm-up, leaves its default standing. The firmware family is settled
 * first because the choice to read startup lines depends on it. The helpers keep no state; the
 * coolant scan works on lines already split and plays no part in building the options.
 */
#include "machine/machine_options.hpp"

#include <cctype>
#include <cmath>

#include "base/read_number.hpp"
#include "i18n/trim.hpp"
#include "profiles/device_profile.hpp"
#include "profiles/settings_dump.hpp"

namespace vemro::machine {

namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = i18n::trim(text.substr(0, lf));
    if (!line.empty()) lines.emplace_back(line);
    // The text after the last line feed, or a text without one, is handled before this return, so
    // a final line needs no line feed.
    if (lf == std::string_view::npos) return lines;
    text.remove_prefix(lf + 1);
  }
}

bool positive_finite(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

FirmwareFamily firmware_family_of(profiles::Firmware firmware) {
  switch (firmware) {
    case profiles::Firmware::smoothieware: return FirmwareFamily::Smoothieware;
    case profiles::Firmware::marlin: return FirmwareFamily::Marlin;
    case profiles::Firmware::duet_rrf: return FirmwareFamily::Duet;
    // A firmware not named above is driven as GRBL, which also turns on the reading of startup
    // lines.
    default: return FirmwareFamily::Grbl;
  }
}

std::optional<LinePair> split_command_pair(std::string_view on, std::string_view off) {
  LinePair pair{split_lines(on), split_lines(off)};
  if (pair.first.empty() || pair.second.empty()) return std::nullopt;
  return pair;
}

bool lines_use_coolant(std::span<const std::string> lines) {
  for (const auto& line : lines) {
    // Compact the text before its comment: no white space, capitals.
    std::string code;
    for (const char c : std::string_view(line).substr(0, line.find_first_of(";("))) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
      code.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    // The whole run of digits is read as one number, so "M80" is 80 and not an M8 followed by a 0.
    // The search goes on after each M: "m3 m8" is compacted to "M3M8" and matches at its second
    // word.
    for (std::size_t m = code.find('M'); m != std::string::npos; m = code.find('M', m + 1)) {
      std::size_t end = m + 1;
      while (end < code.size() && (std::isdigit(static_cast<unsigned char>(code[end])) || code[end] == '.')) {
        ++end;
      }
      const auto value = base::read_decimal(std::string_view(code).substr(m + 1, end - m - 1));
      if (value && (*value == 7 || *value == 8)) return true;
    }
  }
  return false;
}

MachineOptions MachineOptions::from_profile(const profiles::DeviceProfile& profile) {
  MachineOptions options;
  options.firmware_family = firmware_family_of(profile.firmware);
  options.read_startup_lines = options.firmware_family == FirmwareFamily::Grbl;
  options.synchronous_sending = profile.transfer_mode == profiles::TransferMode::synchronous;
  const double warmup = profile.spindle_warmup;
  // Zero is accepted and means no wait; 1.5 s becomes 1500 ms.
  if (std::isfinite(warmup) && warmup >= 0) {
    options.spindle_warmup_ms = static_cast<std::uint64_t>(std::llround(warmup * 1000.0));
  }
  options.tool_change_m6 = profile.tool_change == profiles::ToolChange::m6;
  options.manual_spindle = profile.manual_spindle;
  options.accessory_stop_lines = profile.accessories.stop_commands();
  if (profile.accessories.has_vacuum) {
    options.vacuum_lines = split_command_pair(profile.accessories.vacuum_on, profile.accessories.vacuum_off);
  }
  if (positive_finite(profile.s_max)) {
    // A stated spindle maximum wins. Without one, an S maximum above 1000 is taken as rpm itself:
    // 24000 gives 24000 rpm, while 1000 or less stands for 10000 rpm. The tiny margin keeps a
    // rounding error on 1000 from turning it into 1000 rpm.
    double max_rpm = 10000.0;
    if (profile.spindle_rpm_max && positive_finite(*profile.spindle_rpm_max)) {
      max_rpm = *profile.spindle_rpm_max;
    } else if (profile.s_max > 1000.000000001) {
      max_rpm = profile.s_max;
    }
    options.spindle_scaling = SpindleScaling{max_rpm, profile.s_max};
  }
  options.zones = profiles::usable_zones(profile.keep_out).zones;
  // Without a tool setter the mode stays NoToolSetter, which keeps a contact near the default
  // position 0, 0 from passing for a length measurement.
  if (profile.tool_setter) {
    options.tool_setter_position = profile.tool_setter->position;
    options.length_compensation = profile.tool_setter->compensation == profiles::LengthCompensation::dynamic_offset
                                      ? LengthCompensationMode::DynamicOffset
                                      : LengthCompensationMode::ShiftWorkZero;
  }
  return options;
}

}  // namespace vemro::machine
