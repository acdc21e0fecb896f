/*
 * Gathers what a phone needs to reach the pendant and prints it. pendant_printout reads the kept
 * code first, then passes it with the host name, LAN address and port to pendant_text, which only
 * builds lines and leaves the console to its caller. The complete flag of the result becomes the
 * exit status.
 */
#include "hub/pendant_printout.hpp"

#include "hub/console.hpp"
#include "hub/host_label.hpp"
#include "hub/local_address.hpp"
#include "hub/qr_text.hpp"
#include "i18n/text.hpp"
#include "link/pendant_url.hpp"

namespace vemro::hub {

PendantText pendant_text(std::string_view code, std::string_view host, const std::optional<std::string>& lan,
                         std::uint16_t port) {
  std::vector<std::string> forms = {std::string(host) + ".local:" + std::to_string(port)};
  // The LAN form goes last because the QR code takes forms.back(); without a LAN address that is
  // the .local form, so the list is never empty there.
  if (lan) forms.push_back(*lan + ":" + std::to_string(port));

  PendantText printout;
  for (const auto& form : forms) {
    // Made without the code, so the printed address doesn't carry it; a form that gives no URL is
    // skipped.
    if (const auto url = reseau::pendant_url(form, std::nullopt)) {
      printout.lines.push_back(i18n::format("Pendant mobile : {}", "Mobile pendant: {}", *url));
    }
  }
  const auto qr_address = reseau::pendant_url(forms.back(), code);
  const auto drawing = qr_address ? reseau::qr_text(*qr_address) : std::nullopt;
  if (!drawing) return printout;
  printout.lines.emplace_back(
      i18n::text("Scannez ce QR code avec le téléphone, sur le réseau de l'atelier : le pendant s'ouvre déjà appairé.",
                 "Scan this QR code with your phone, on the workshop network: the pendant opens already paired."));
  printout.lines.push_back(*drawing);
  printout.lines.push_back(i18n::format("Ou ouvrez l'adresse et saisissez le code d'appairage : {}",
                                        "Or open the address and enter the pairing code: {}", code));
  printout.complete = true;
  return printout;
}

int pendant_printout(const state_files::Folders& folders, std::uint16_t listen_port) {
  const auto code = state_files::read_code(folders);
  if (!code) {
    console::error_line(
        i18n::text("aucun code d'appairage gardé (service jamais démarré, ou lancez : sudo vemro-hub --pendant)",
                   "no pairing code saved (service never started, or run: sudo vemro-hub --pendant)"));
    return 1;
  }
  const PendantText printout = pendant_text(*code, announce::host_name(), announce::local_ipv4(), listen_port);
  for (const auto& line : printout.lines) console::plain_line(line);
  // An incomplete printout has still shown its address lines by now.
  return printout.complete ? 0 : 1;
}

}  // namespace vemro::hub
