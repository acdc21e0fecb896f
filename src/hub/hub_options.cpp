/*
 * Turns the command-line arguments into a HubOptions value, a help request or a usage error, and
 * builds the usage text. Two tables pair option names with small actions, one for options that
 * take a value and one for bare flags; the parser looks each argument up in the flags, then in the
 * value options, and the action it finds writes into the one HubOptions. The options that choose a
 * machine share one variant, so the last on the line replaces those before it.
 */
#include "hub/hub_options.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <utility>

#include "base/read_number.hpp"
#include "base/utf8.hpp"
#include "i18n/trim.hpp"

namespace vemro::hub {

namespace {

// A decimal floating-point number (an optional sign, "inf" and "NaN"
// included), then refused when infinite, NaN or below zero; -0 is zero.
std::optional<double> read_speed(std::string_view text) {
  const auto speed = base::read_float(text);
  // NaN < 0 is false, so only the isfinite test keeps NaN out.
  if (!speed || !std::isfinite(*speed) || *speed < 0) return std::nullopt;
  return speed;
}

// What an option does with its value (or without one).
using ValueOption = std::function<bool(HubOptions&, std::vector<std::string>&, std::string_view)>;
using FlagOption = std::function<void(HubOptions&)>;

// An action returns false to refuse its value, which fails the whole command line. The table is
// static, so the pointers find_option returns into it stay valid.
const std::vector<std::pair<std::string_view, ValueOption>>& value_options() {
  static const std::vector<std::pair<std::string_view, ValueOption>> kOptions = {
      {"--port",
       [](HubOptions& o, auto&, std::string_view v) {
         // The ignored list stays empty here: parse_command_line fills it at the end, so an
         // --ignorer placed before --port is not lost.
         o.target = SerialTarget{std::string(v), {}};
         return true;
       }},
      {"--reseau",
       [](HubOptions& o, auto&, std::string_view v) {
         o.target = NetworkTarget{std::string(v)};
         return true;
       }},
      {"--vitesse-virtuelle",
       [](HubOptions& o, auto&, std::string_view v) {
         const auto speed = read_speed(v);
         // The speed also selects the virtual machine; a later --virtuelle sets it back to 1.0.
         if (speed) o.target = VirtualTarget{*speed};
         return speed.has_value();
       }},
      {"--ignorer",
       [](HubOptions&, std::vector<std::string>& ignored, std::string_view v) {
         ignored.emplace_back(v);
         return true;
       }},
      {"--ecoute",
       [](HubOptions& o, auto&, std::string_view v) {
         const auto port = base::read_unsigned<std::uint16_t>(v);
         if (port) o.listen_port = *port;
         return port.has_value();
       }},
      {"--nom",
       [](HubOptions& o, auto&, std::string_view v) {
         // Trimming only serves the test for a blank name: the name is kept as typed, outer spaces
         // included.
         if (i18n::trim(v).empty()) return false;
         o.name = std::string(v);
         return true;
       }},
      {"--studio",
       [](HubOptions& o, auto&, std::string_view v) {
         o.studio = std::filesystem::path(v);
         return true;
       }},
      {"--donnees",
       [](HubOptions& o, auto&, std::string_view v) {
         o.data_folder = std::filesystem::path(v);
         return true;
       }},
      {"--profil",
       [](HubOptions& o, auto&, std::string_view v) {
         o.profile_file = std::filesystem::path(v);
         return true;
       }},
      {"--machine",
       [](HubOptions& o, auto&, std::string_view v) {
         o.machine_id = std::string(v);
         return true;
       }},
      {"--langue",
       [](HubOptions& o, auto&, std::string_view v) {
         o.language = std::string(v);
         return true;
       }},
  };
  return kOptions;
}

const std::vector<std::pair<std::string_view, FlagOption>>& flag_options() {
  static const std::vector<std::pair<std::string_view, FlagOption>> kOptions = {
      {"--virtuelle", [](HubOptions& o) { o.target = VirtualTarget{1.0}; }},
      {"--sans-annonce", [](HubOptions& o) { o.announce = false; }},
      {"--code", [](HubOptions& o) { o.code_mode = true; }},
      {"--pendant", [](HubOptions& o) { o.pendant_mode = true; }},
  };
  return kOptions;
}

// Compares whole names, so "--port=x" matches nothing. The result is null for an unknown name.
template <class Table>
auto find_option(const Table& table, std::string_view name) -> decltype(&table.front().second) {
  for (const auto& [known, action] : table) {
    if (known == name) return &action;
  }
  return nullptr;
}

}  // namespace

std::expected<CommandLine, UsageError> parse_command_line(std::span<const std::string_view> arguments) {
  HubOptions options;
  std::vector<std::string> ignored;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // Arguments are text: bytes that are not UTF-8 make no option and no value.
    if (!base::is_valid_utf8(argument)) return std::unexpected(UsageError{});
    // Help ends the reading at once: errors further right go unseen, while one further left has
    // already been returned.
    if (argument == "--aide" || argument == "--help" || argument == "-h") return HelpRequest{};
    if (const auto* flag = find_option(flag_options(), argument)) {
      (*flag)(options);
      continue;
    }
    const auto* take_value = find_option(value_options(), argument);
    if (take_value == nullptr || i + 1 == arguments.size()) return std::unexpected(UsageError{});
    // The value is taken whatever it looks like: "--port --help" names a port "--help" and shows
    // no help.
    const std::string_view value = arguments[++i];
    if (!base::is_valid_utf8(value) || !(*take_value)(options, ignored, value)) return std::unexpected(UsageError{});
  }
  // With a network or virtual target get_if gives null and the ignored ports are dropped.
  if (auto* serial = std::get_if<SerialTarget>(&options.target)) serial->ignored = std::move(ignored);
  return options;
}

std::string usage_text() {
  // "usage : vemro-hub " is 8 + 10 = 18 characters wide, so the continued lines start under the
  // first option.
  const std::string indent(18, ' ');
  const std::string short_indent(7, ' ');
  return fmt::format(
      "usage : vemro-hub [--port <port série> | --reseau <hôte[:port]> | --virtuelle | --vitesse-virtuelle <n>]\n"
      "{0}[--ignorer <port série réservé à un autre appareil>]\u2026 [--profil <machine.json> | --machine "
      "<identifiant>]\n"
      "{0}[--ecoute {2}] [--nom \"Vemro Link\"] [--studio <dossier>] [--sans-annonce]\n"
      "{0}[--donnees <dossier>] [--langue fr|en]\n"
      "{1}vemro-hub --code\n"
      "{1}vemro-hub --pendant [--ecoute {2}]\n",
      indent, short_indent, kDefaultListenPort);
}

}  // namespace vemro::hub
