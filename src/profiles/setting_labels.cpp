/*
 * Looks up the text shown for a GRBL setting number in one constant table that holds both
 * languages side by side. A binary search finds the row, then the language flag picks which pair
 * of views goes out, so a label and its unit are in the same language. The flag is asked for at
 * each call rather than stored, so labels already handed out keep the language they were made in.
 */
#include "profiles/setting_labels.hpp"

#include <algorithm>
#include <array>

#include "i18n/language.hpp"

namespace vemro::grbl_settings {
namespace {

// The views point at string literals, which last as long as the program, so a returned label stays
// valid without a copy.
struct Row {
  std::uint32_t number;
  std::string_view fr;
  std::string_view en;
  std::string_view unit_fr;
  std::string_view unit_en;
};

// Ordered by number for the binary search below.
constexpr std::array<Row, 34> kRows = {{
    {0, "Durée d'impulsion de pas", "Step pulse time", "µs", "µs"},
    {1, "Délai avant mise en veille des moteurs", "Step idle delay", "ms", "ms"},
    {2, "Inversion des impulsions de pas", "Step port invert", "masque", "mask"},
    {3, "Inversion des directions", "Direction port invert", "masque", "mask"},
    {4, "Inversion du signal d'activation", "Invert step enable pin", "0/1", "0/1"},
    {5, "Inversion des fins de course", "Invert limit pins", "0/1", "0/1"},
    {6, "Inversion de la sonde", "Invert probe pin", "0/1", "0/1"},
    {10, "Contenu du rapport d'état", "Status report contents", "masque", "mask"},
    {11, "Déviation aux jonctions", "Junction deviation", "mm", "mm"},
    {12, "Tolérance des arcs", "Arc tolerance", "mm", "mm"},
    {13, "Rapport en pouces", "Report in inches", "0/1", "0/1"},
    {20, "Limites logicielles", "Soft limits", "0/1", "0/1"},
    {21, "Limites matérielles (fins de course)", "Hard limits (limit switches)", "0/1", "0/1"},
    {22, "Retour à l'origine (homing)", "Homing cycle", "0/1", "0/1"},
    {23, "Sens du retour à l'origine", "Homing direction invert", "masque", "mask"},
    {24, "Vitesse lente de recherche d'origine", "Homing feed rate", "mm/min", "mm/min"},
    {25, "Vitesse de recherche d'origine", "Homing seek rate", "mm/min", "mm/min"},
    {26, "Anti-rebond des fins de course", "Limit switch debounce", "ms", "ms"},
    {27, "Recul après l'origine", "Homing pull-off", "mm", "mm"},
    {30, "Valeur S de la puissance maximale", "Maximum spindle S value", "S", "S"},
    {31, "Valeur S de la puissance minimale", "Minimum spindle S value", "S", "S"},
    {32, "Mode laser", "Laser mode", "0/1", "0/1"},
    {100, "Pas par mm, X", "Steps per mm, X", "pas/mm", "steps/mm"},
    {101, "Pas par mm, Y", "Steps per mm, Y", "pas/mm", "steps/mm"},
    {102, "Pas par mm, Z", "Steps per mm, Z", "pas/mm", "steps/mm"},
    {110, "Vitesse maximale, X", "Max rate, X", "mm/min", "mm/min"},
    {111, "Vitesse maximale, Y", "Max rate, Y", "mm/min", "mm/min"},
    {112, "Vitesse maximale, Z", "Max rate, Z", "mm/min", "mm/min"},
    {120, "Accélération, X", "Acceleration, X", "mm/s²", "mm/s²"},
    {121, "Accélération, Y", "Acceleration, Y", "mm/s²", "mm/s²"},
    {122, "Accélération, Z", "Acceleration, Z", "mm/s²", "mm/s²"},
    {130, "Course maximale, X", "Max travel, X", "mm", "mm"},
    {131, "Course maximale, Y", "Max travel, Y", "mm", "mm"},
    {132, "Course maximale, Z", "Max travel, Z", "mm", "mm"},
}};

// An unsorted row would make the search miss settings, so the build stops instead. Dropping a row
// without lowering the array size fails too: the spare last row is zeroed, and its number 0
// follows 132.
static_assert(std::ranges::is_sorted(kRows, {}, &Row::number));

}  // namespace

std::optional<SettingLabel> label_and_unit(std::uint32_t number) {
  // Gives the first row whose number is not below the one asked for, which need not be equal: 7
  // lands on row 10 and yields nothing. 200 lands on end(), which must be tested before the row is
  // read.
  auto row = std::ranges::lower_bound(kRows, number, {}, &Row::number);
  if (row == kRows.end() || row->number != number) return std::nullopt;
  // This table follows the profile module's copy of the language flag.
  if (profiles::is_english()) return SettingLabel{row->en, row->unit_en};
  return SettingLabel{row->fr, row->unit_fr};
}

}  // namespace vemro::grbl_settings
