#include "hub/pendant_printout.hpp"

#include "hub/console.hpp"
#include "hub/host_label.hpp"
#include "i18n/text.hpp"

namespace vemro::hub {

int pendant_printout(const state_files::Folders& folders, std::uint16_t listen_port) {
  const auto code = state_files::read_code(folders);
  if (!code) {
    console::error_line(
        i18n::text("aucun code d'appairage gardé (service jamais démarré, ou lancez : sudo vemro-hub --pendant)",
                   "no pairing code saved (service never started, or run: sudo vemro-hub --pendant)"));
    return 1;
  }
  const std::string url = "http://" + announce::host_name() + ".local:" + std::to_string(listen_port) + "/pendant";
  console::plain_line(i18n::format("Pendant mobile : {}", "Mobile pendant: {}", url));
  console::plain_line(i18n::format("Ou ouvrez l'adresse et saisissez le code d'appairage : {}",
                                   "Or open the address and enter the pairing code: {}", *code));
  return 0;
}

}  // namespace vemro::hub
