#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "i18n/text.hpp"
#include "profiles/device_profile.hpp"

// One machine of the built-in catalogue, as its JSON gives it, and the
// profile made from it.
namespace vemro::catalogue {

// A text that is the same in both languages, or a French and English pair.
struct CatalogText {
  std::variant<std::string, i18n::Bilingual> text;

  // The text in the language of the moment.
  const std::string& pick() const;

  bool operator==(const CatalogText&) const = default;
};

// How the machine is reached. No port is named for a serial link: the user's
// machine decides that. (The alternatives are declared outside the record so
// that they are complete, with their member defaults, where the variant
// needs them.)
struct CatalogSerial {
  bool operator==(const CatalogSerial&) const = default;
};
struct CatalogTcp {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const CatalogTcp&) const = default;
};
struct CatalogHttp {
  std::string host;
  bool operator==(const CatalogHttp&) const = default;
};

struct CatalogConnection {
  using Serial = CatalogSerial;
  using Tcp = CatalogTcp;
  using Http = CatalogHttp;
  std::variant<Serial, Tcp, Http> kind;

  bool operator==(const CatalogConnection&) const = default;
};

enum class SpindleControl : std::uint8_t { manual, controlled };

struct CatalogSpindle {
  std::optional<SpindleControl> control;
  std::optional<std::string> name;  // kept, not used
  std::optional<double> min_rpm;    // kept, not used
  std::optional<double> max_rpm;
  std::optional<double> s_max;

  bool operator==(const CatalogSpindle&) const = default;
};

// A plate touched from above: only Z is probed.
struct CatalogZPlate {
  std::optional<std::string> name;  // kept, not used
  double thickness = 0;
  bool operator==(const CatalogZPlate&) const = default;
};
// A corner block probed on X, Y and Z.
struct CatalogXyzBlock {
  std::optional<std::string> name;  // kept, not used
  std::array<double, 3> offset = {};
  bool operator==(const CatalogXyzBlock&) const = default;
};

struct CatalogProbe {
  using ZPlate = CatalogZPlate;
  using XyzBlock = CatalogXyzBlock;
  std::variant<ZPlate, XyzBlock> kind;

  bool operator==(const CatalogProbe&) const = default;
};

// X, Y and Z; an unset axis keeps the profile's default.
using CatalogAxes = std::array<std::optional<double>, 3>;

struct CatalogEntry {
  std::string id;
  CatalogText manufacturer;
  CatalogText model;
  std::optional<CatalogText> variant;
  std::optional<CatalogText> name;  // when absent, the name is composed
  profiles::Firmware firmware = profiles::Firmware::grbl;
  CatalogConnection connection;  // a serial link when the JSON gives none
  CatalogAxes work_area;
  std::optional<profiles::MachineZero> machine_zero;
  std::optional<CatalogSpindle> spindle;
  std::optional<CatalogAxes> max_rate;
  std::optional<CatalogAxes> acceleration;
  std::optional<CatalogProbe> probe;
  i18n::Bilingual notes;
  std::vector<std::string> sources;

  // A complete profile: the firmware's defaults, then the entry's values,
  // with name and notes in the language of the moment. Its id stays empty.
  profiles::DeviceProfile to_profile() const;

  bool operator==(const CatalogEntry&) const = default;
};

// The entry's name in the language of the moment: its "name", else the
// manufacturer, model and variant joined by single spaces.
std::string display_name(const CatalogEntry& entry);

}  // namespace vemro::catalogue
