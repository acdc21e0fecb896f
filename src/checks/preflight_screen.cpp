/*
 * Checks single job lines against what a GRBL-family controller would refuse, act on at once or
 * write to its memory. The screens are independent of each other, keep no state and hand back a
 * ready message in French or English, or nothing when the line passes. Words arrive already split
 * into code and sub-code, while the byte and length screens expect text without its comments.
 */
#include "checks/preflight_screen.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "gcode/gcode_text.hpp"
#include "i18n/text.hpp"

namespace vemro::preflight {
namespace {

// The sub-code is the part after the point: G38.2 comes as code 38, sub-code 2. The switch serves
// plain codes, the lines after it the codes that may carry a sub-code.
bool g_accepted(uint32_t code, uint32_t sub) {
  if (sub == 0) {
    switch (code) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 10:
      case 17:
      case 18:
      case 19:
      case 20:
      case 21:
      case 40:
      case 49:
      case 53:
      case 54:
      case 55:
      case 56:
      case 57:
      case 58:
      case 59:
      case 61:
      case 80:
      case 90:
      case 93:
      case 94: return true;
      default: break;
    }
  }
  if (sub <= 1 && (code == 28 || code == 30 || code == 91 || code == 92)) return true;
  if (code == 38) return sub >= 2 && sub <= 5;
  return code == 43 && sub == 1;
}

bool m_accepted(uint32_t code, uint32_t sub, bool pause_at_tool_change) {
  // A sub-code makes the word another command, so M3.1 is refused although M3 passes.
  if (sub != 0) return false;
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 30:
    case 56: return true;
    case 6: return pause_at_tool_change;
    default: return false;
  }
}

// Filled at compile time from the header's rule, so the usual scan costs one lookup per byte.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[static_cast<size_t>(b)] = realtime_plain_byte(static_cast<unsigned char>(b));
  return table;
}();

}  // namespace

std::optional<std::string> unsupported_word_finding(const gcode::Word& word, uint32_t code, uint32_t sub_code,
                                                    bool pause_at_tool_change) {
  // Letters other than G and M are judged by the letter alone; for those two the code decides.
  bool accepted = grbl_letter_passes(word.letter);
  if (word.letter == 'G') accepted = g_accepted(code, sub_code);
  if (word.letter == 'M') accepted = m_accepted(code, sub_code, pause_at_tool_change);
  if (accepted) return std::nullopt;
  return i18n::format("commande {} non prise en charge par GRBL 1.1 : le job s'arrêterait en erreur",
                      "command {} is not supported by GRBL 1.1: the job would stop with an error", word.text());
}

std::optional<std::string> realtime_byte_finding(uint64_t line, std::string_view text) {
  // Every line of a job passes here: one branch-free scan for the usual case.
  bool plain = true;
  // The cast matters: char may be signed, and 0xC3 would then give an index outside the table.
  for (const char c : text) plain &= kPlainBytes[static_cast<unsigned char>(c)];
  if (plain) return std::nullopt;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool printable = byte >= 0x20 && byte <= 0x7E;
    // This test must agree with realtime_plain_byte: a byte refused there but passed here would
    // end the loop with no finding.
    if (byte == '\t' || (printable && c != '!' && c != '~' && c != '?')) continue;
    // A printable byte is shown in quotes, another one as hex, such as 0xA0.
    const std::string shown = printable
                                  ? std::string(i18n::is_english() ? "“" : "« ") + c + (i18n::is_english() ? "”" : " »")
                                  : fmt::format("0x{:02X}", byte);
    return i18n::format(
        "ligne {} : l'octet {} serait pris par le contrôleur pour une commande temps réel (pause, reprise, état, "
        "remise à zéro, arrosage…) où qu'il se trouve : retirez-le du job",
        "line {}: the byte {} would be taken by the controller as a real-time command (hold, resume, status, reset, "
        "coolant…) wherever it stands: remove it from the job",
        line, shown);
  }
  return std::nullopt;
}

std::optional<std::string> line_length_finding(uint64_t line, std::string_view text, machine::ControllerKind kind) {
  size_t limit = 0;
  switch (kind) {
    case machine::ControllerKind::Grbl: limit = 79; break;
    case machine::ControllerKind::GrblHal: limit = 256; break;
    default: return std::nullopt;
  }
  // Dropping blanks cannot lengthen a line, so a short one needs no count.
  if (text.size() <= limit) return std::nullopt;
  // The controller drops spaces and control bytes as they arrive.
  const size_t kept = static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > ' '; }));
  // Bytes count here. With GRBL, 85 bytes of which 6 are blanks leave 79 and pass; 80 kept bytes
  // do not.
  if (kept <= limit) return std::nullopt;
  return i18n::format(
      "ligne {} : {} caractères une fois les blancs et les commentaires retirés, plus que les {} que le contrôleur "
      "garde d'une ligne : il arrêterait le job sur l'erreur 11. Raccourcissez la ligne (moins de décimales) ou "
      "coupez-la",
      "line {}: {} characters once blanks and comments are removed, more than the {} that the controller keeps of a "
      "line: it would stop the job with error 11. Shorten the line (fewer decimals) or split it",
      line, kept, limit);
}

std::optional<std::string> protected_line_finding(std::string_view text) {
  std::string compact;
  for (const char c : text) {
    // Blanks and case are levelled first, so "$ rst = *" is judged as "$RST=*".
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    compact += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const size_t equals = compact.find('=');
  // Lines such as "$H" or "$$" have no equals sign and assign nothing.
  if (!compact.starts_with('$') || equals == std::string::npos) return std::nullopt;
  // The key is what stands between "$" and the first "=": "N0" in "$N0=G21", "100" in "$100=250".
  const std::string_view key = std::string_view(compact).substr(1, equals - 1);
  bool writes = key == "RST" || key == "I" || key.starts_with('N');
  if (!writes) {
    // A plus sign does not hide a setting: "$+10=1" is judged like "$10=1". The key "J" of "$J=X1"
    // is no number and passes.
    const std::string_view digits = key.starts_with('+') ? key.substr(1) : key;
    writes = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  }
  if (!writes) return std::nullopt;
  return i18n::format(
      "« {} » réécrirait la mémoire du contrôleur (réglages, lignes de démarrage ou leur remise à zéro) : un job ne "
      "peut pas le faire. Retirez la ligne et faites le changement depuis les réglages machine.",
      "“{}” would rewrite the controller's memory (settings, startup lines or their reset): a job may not do it. "
      "Remove the line and make the change from the machine settings.",
      text);
}

std::string stop_below_safe_height(double safe_height) {
  return i18n::format(
      "arrêt pour changement d'outil ou pause sous la hauteur de sécurité ({} mm) : remontez Z avant l'arrêt",
      "tool change or pause below the safe height ({} mm): raise Z before the stop", gcode::format_number(safe_height));
}

}  // namespace vemro::preflight
