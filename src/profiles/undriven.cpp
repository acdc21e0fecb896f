/*
 * Builds the refusal shown for a controller that is_driven rejects, with its display name filled
 * into the sentence; a driven one gets no text.
 */
#include "profiles/undriven.hpp"

#include "i18n/text.hpp"

namespace vemro::profiles {

std::optional<std::string> undriven_refusal(Firmware firmware) {
  if (is_driven(firmware)) return std::nullopt;
  return i18n::format("Vemro ne pilote pas ce contrôleur ({}) : exportez le G-code et lancez-le depuis son logiciel",
                      "Vemro does not drive this controller ({}): export the G-code and run it from its own software",
                      display_name(firmware));
}

}  // namespace vemro::profiles
