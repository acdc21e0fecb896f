/*
 * Derives a plain ASCII label from the computer's name: host_name chooses the source, host_label
 * reduces it.
 */
#include "hub/host_label.hpp"

#include "base/ascii_case.hpp"
#include "base/utf8.hpp"
#include "platform/environment.hpp"

namespace vemro::announce {

std::string host_label(std::string_view computer_name) {
  computer_name = computer_name.substr(0, computer_name.find('.'));
  std::string label;
  for (std::size_t i = 0; i < computer_name.size(); ++i) {
    const char c = computer_name[i];
    // UTF-8 bytes of the form 10xxxxxx follow a lead byte that already gave the dash:
    // "Zoé_PC.local" becomes "Zo--PC", inner dashes kept.
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    if (continuation) continue;  // one dash stands for the whole character
    label.push_back(base::is_ascii_alnum(c) ? c : '-');
  }
  const std::size_t first = label.find_first_not_of('-');
  if (first == std::string::npos) return "vemro-link";
  // For "--ab-" first is 2 and the last kept index 3, so the length is 2.
  return label.substr(first, label.find_last_not_of('-') - first + 1);
}

std::string host_name() {
  const auto computer = platform::environment_variable("COMPUTERNAME");
  const bool usable = computer && base::is_valid_utf8(*computer);
  return host_label(usable ? *computer : platform::system_host_name());
}

}  // namespace vemro::announce
