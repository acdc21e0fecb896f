/*
 * Turns a catalogue entry into a device profile. The profile starts from the firmware's defaults
 * and the entry's values are laid over it, so a value the entry leaves unset keeps the default.
 * Small helpers each translate one part: connection, axes, spindle, probe, notes. Bilingual texts
 * are resolved during the conversion, so the resulting profile holds plain strings that do not
 * follow a later change of language.
 */
#include "profiles/catalog_entry.hpp"

#include <cmath>

namespace vemro::catalogue {
namespace {

using profiles::Connection;
using profiles::DeviceProfile;

// Serial is the fall-through, and also what a default CatalogConnection holds, being the variant's
// first alternative.
Connection make_connection(const CatalogConnection& connection, profiles::Firmware firmware) {
  if (auto tcp = std::get_if<CatalogConnection::Tcp>(&connection.kind)) {
    return {Connection::Tcp{.host = tcp->host, .port = tcp->port}};
  }
  if (auto http = std::get_if<CatalogConnection::Http>(&connection.kind)) {
    return {Connection::Http{.host = http->host, .password = {}}};
  }
  const std::uint32_t baud = firmware == profiles::Firmware::marlin ? 250000 : 115200;
  return {Connection::Serial{.port = std::nullopt, .baud = baud, .dtr = true, .hardware_flow = false}};
}

// Values {300, unset, 80} over a target of {200, 200, 100} give {300, 200, 80}.
void apply_axes(const CatalogAxes& axes, std::array<double, 3>& target) {
  for (size_t i = 0; i < 3; ++i) {
    if (axes[i]) target[i] = *axes[i];
  }
}

void apply_spindle(const CatalogSpindle& spindle, DeviceProfile& profile) {
  // An unset control compares unequal to manual, so it clears the flag too.
  profile.manual_spindle = spindle.control == SpindleControl::manual;
  if (spindle.s_max) profile.s_max = *spindle.s_max;
  // A speed of zero or below means the maker gives none.
  if (spindle.max_rpm && std::isfinite(*spindle.max_rpm) && *spindle.max_rpm > 0) {
    profile.spindle_rpm_max = *spindle.max_rpm;
    // An explicit s_max wins: max_rpm 24000 alone sets both to 24000, while with s_max 1000 the S
    // scale stays 1000.
    if (!spindle.s_max) profile.s_max = *spindle.max_rpm;
  }
}

profiles::ProbeBlock make_probe(const CatalogProbe& probe) {
  if (auto plate = std::get_if<CatalogProbe::ZPlate>(&probe.kind)) {
    profiles::ProbeBlock block = DeviceProfile::z_plate();
    // The plate has no X or Y faces, so its thickness is the sole offset, later subtracted from
    // the Z contact.
    block.offset = {0.0, 0.0, plate->thickness};
    return block;
  }
  profiles::ProbeBlock block;  // the corner block's own defaults
  block.offset = std::get<CatalogProbe::XyzBlock>(probe.kind).offset;
  return block;
}

std::string make_notes(const CatalogEntry& entry) {
  std::string notes = entry.notes.pick();
  notes += '\n';
  notes += i18n::text("Sources : ", "Sources: ");
  for (size_t i = 0; i < entry.sources.size(); ++i) {
    if (i > 0) notes += " ; ";
    notes += entry.sources[i];
  }
  return notes;
}

}  // namespace

// The reference points into this object, so it must not outlive the entry.
const std::string& CatalogText::pick() const {
  if (auto bilingual = std::get_if<i18n::Bilingual>(&text)) return bilingual->pick();
  return std::get<std::string>(text);
}

std::string display_name(const CatalogEntry& entry) {
  if (entry.name) return entry.name->pick();
  std::string name = entry.manufacturer.pick();
  name += ' ';
  name += entry.model.pick();
  if (entry.variant) {
    name += ' ';
    name += entry.variant->pick();
  }
  return name;
}

DeviceProfile CatalogEntry::to_profile() const {
  // Must come first: the steps below overwrite parts of these defaults.
  DeviceProfile profile = DeviceProfile::for_firmware(firmware);
  profile.name = display_name(*this);
  profile.connection = make_connection(connection, firmware);
  apply_axes(work_area, profile.work_area);
  if (machine_zero) profile.machine_zero = *machine_zero;
  if (spindle) apply_spindle(*spindle, profile);
  if (max_rate) apply_axes(*max_rate, profile.max_rate);
  if (acceleration) apply_axes(*acceleration, profile.acceleration);
  if (probe) profile.probe = make_probe(*probe);
  profile.notes = make_notes(*this);
  return profile;
}

}  // namespace vemro::catalogue
