/*
 * Tells the controllers that the hub leaves to their own software from the others, and words the
 * refusal shown for them. The names point to literals, so the views returned stay valid for the
 * life of the process.
 */
#include "hub/undriven.hpp"

#include <array>

#include "i18n/text.hpp"

namespace vemro::hub {

std::optional<std::string_view> undriven_controller_name(profiles::Firmware firmware) {
  using profiles::Firmware;
  static constexpr std::array<std::pair<Firmware, std::string_view>, 7> kNames = {{
      {Firmware::linux_cnc, "LinuxCNC"},
      {Firmware::mach3, "Mach3"},
      {Firmware::mach4, "Mach4"},
      {Firmware::uccnc, "UCCNC"},
      {Firmware::masso, "Masso"},
      {Firmware::centroid, "Centroid"},
      {Firmware::generic, "Generic"},
  }};
  for (const auto& [known, name] : kNames) {
    if (known == firmware) return name;
  }
  // A firmware absent from the table ends here and passes for a driven one.
  return std::nullopt;
}

std::string undriven_refusal(std::string_view controller) {
  return i18n::format("Vemro ne pilote pas ce contrôleur ({}) : exportez le G-code et lancez-le depuis son logiciel",
                      "Vemro does not drive this controller ({}): export the G-code and run it from its own software",
                      controller);
}

}  // namespace vemro::hub
