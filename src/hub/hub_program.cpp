/*
 * Runs the hub from its command line to its supervision loop. run_program settles the language,
 * parses the arguments and hands the options to start_hub, which either prints what --pendant or
 * --code asks for and returns, or brings up the service. That path locks the state folder, picks a
 * machine profile, fills the shared HubState, starts the HTTP server on it, announces it and then
 * stays in the loop. The order counts: the lock comes before the kept machine and code are read,
 * and the state has its code and profile before the server can answer from it.
 */
#include "hub/hub_program.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "hub/console.hpp"
#include "hub/front_end.hpp"
#include "hub/host_label.hpp"
#include "hub/router.hpp"
#include "server/http_server.hpp"
#include "hub/hub_state.hpp"
#include "hub/pendant_printout.hpp"
#include "hub/supervision_loop.hpp"
#include "i18n/language.hpp"
#include "i18n/text.hpp"
#include "mdns/announce.hpp"
#include "platform/environment.hpp"
#include "platform/file_ops.hpp"
#include "profiles/catalog_entry.hpp"
#include "profiles/catalogue.hpp"
#include "profiles/undriven.hpp"

namespace vemro::hub {

namespace {

// Serves both help and usage errors. The text ends with a line feed, which is cut off here; it is
// never empty, so size() - 1 cannot wrap around.
void print_usage() {
  const std::string usage = usage_text();
  console::error_line(std::string_view(usage).substr(0, usage.size() - 1));
}

// Each error starts with the path, as the caller prints it unchanged. Unlike the kept machine
// file, a file named by --profil is not set aside when it cannot be used.
std::expected<profiles::DeviceProfile, std::string> read_profile_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(shown + " : " + bytes.error().text);
  if (!base::is_valid_utf8(*bytes)) return std::unexpected(shown + " : stream did not contain valid UTF-8");
  auto profile = state_files::parse_machine_file(*bytes);
  if (!profile) return std::unexpected(shown + " : " + profile.error());
  return profile;
}

// Runs before start_hub takes the folder lock, so it does not need the folder to be free of a
// running hub. It makes no code when none is kept.
int code_mode(const state_files::Folders& folders) {
  const auto code = state_files::read_code(folders);
  if (!code) {
    console::error_line(
        i18n::text("aucun code d'appairage gardé (service jamais démarré, ou lancez : sudo vemro-hub --code)",
                   "no pairing code kept (service never started, or run: sudo vemro-hub --code)"));
    return 1;
  }
  console::plain_line(*code);
  return 0;
}

// Adopts the kept code, or keeps the fresh one in the state folder. A
// file that gives no valid code is set aside, not written over.
void settle_pairing_code(HubState& state, const state_files::Folders& folders) {
  // Three cases follow. A kept code that the state adopts ends the work; a code it refuses, or an
  // unusable file, is set aside first; with neither, there is nothing to move and the fresh code
  // is saved directly.
  const auto kept = state_files::inspect_code(folders);
  if (kept.code && state.adopt_code(*kept.code)) return;
  if (kept.code || kept.unusable) {
    const std::string reason =
        kept.unusable ? *kept.unusable
                      : i18n::text_string("pas un code d'appairage valable", "not a valid pairing code");
    // Must come before save_code below, which would otherwise save while the old file is still in
    // place.
    const auto notice = state_files::set_aside(
        kept.file, state_files::kUnreadableCodeFile, reason,
        i18n::text("nouveau code d'appairage : appairez à nouveau les appareils",
                   "new pairing code: pair the devices again"));
    state.note_state_file(notice.file.string(), notice.text);
  }
  // No kept code was adopted on this path, so pairing_code() is still the one the state was
  // created with. A failed save is only logged: the hub runs on with that code.
  if (state_files::save_code(folders, state.pairing_code())) return;
  console::log_line(
      i18n::text("code d'appairage non gardé : aucun dossier d'état accessible (nouveau code au prochain démarrage)",
                 "pairing code not kept: no state folder available (new code at the next start)"));
}

// Announces the hub on the local network where its server listens, and
// says on the console whether it could; without an announcement the apps
// use the banner's address.
std::optional<announce::Announcement> announce_on_network(std::string_view name,
                                                          const platform::SocketAddress& listening) {
  auto announcement = announce::register_service(name, announce::host_name(), listening);
  if (!announcement) {
    console::log_line(
        i18n::format("annonce sur le réseau indisponible ({}) : les apps se connectent par l'adresse de cet ordinateur",
                     "network announcement unavailable ({}): the apps connect through this computer's address",
                     announcement.error()));
    // The caller treats an empty result like --sans-annonce: the hub keeps running.
    return std::nullopt;
  }
  console::log_line(
      i18n::text("annoncé sur le réseau local (_vemro-hub._tcp)", "announced on the local network (_vemro-hub._tcp)"));
  return std::move(*announcement);
}

// Everything after the command line; `options` is valid.
int start_hub(const HubOptions& options) {
  const state_files::Folders folders = state_files::folders(options.data_folder);
  // With both --pendant and --code, the printout wins. Neither mode takes the lock or starts a
  // server.
  if (options.pendant_mode) return pendant_printout(folders, options.listen_port);
  if (options.code_mode) return code_mode(folders);

  // Before anything in the folder is read or moved: a second hub on it
  // would offer the first one's running job as interrupted.
  auto folder_lock = state_files::lock_folder(folders);
  // Two levels: an error here means the start is refused, while a result that holds no lock lets
  // the hub run without one, hence the tests of *folder_lock before describe. The local variable
  // keeps the lock until start_hub returns.
  if (!folder_lock) {
    console::error_line(folder_lock.error());
    return 1;
  }
  if (*folder_lock) (void)(*folder_lock)->describe(fmt::format("pid {}", platform::process_id()));

  // A damaged machine file is moved aside before anything can save over
  // it, whichever profile is used.
  auto kept = state_files::load_machine(folders);
  // Must agree with choose_profile, which looks at the kept profile only when neither option is
  // given.
  const bool kept_profile_used = !options.profile_file && !options.machine_id;
  if (kept.unreadable) {
    const auto& [file, error] = *kept.unreadable;
    // Without another profile to use, the start is refused and the file stays where it is. With
    // --profil or --machine the hub can go on, so the file is moved away and the notice waits in
    // kept.warning until the state exists.
    if (kept_profile_used) {
      console::error_line(state_files::unreadable_machine_refusal(file, error));
      return 1;
    }
    kept.warning = state_files::set_aside(file, state_files::kUnreadableMachineFile,
                                          state_files::unreadable_reason(error));
  }
  // Only the profile is moved out of kept; its warning is still read further down.
  auto profile = choose_profile(options, std::move(kept.profile));
  if (!profile) {
    console::error_line(profile.error());
    return 1;
  }
  // Applies to the chosen profile whatever its source: file, catalog, kept or built in.
  if (const auto refusal = profiles::undriven_refusal(profile->firmware)) {
    console::error_line(*refusal);
    return 1;
  }
  // Checked before the state and the server exist, so a wrong folder stops the start with nothing
  // to undo.
  if (options.studio && !platform::is_regular_file(*options.studio / "index.html")) {
    console::error_line(i18n::format("{} : pas de Vemro Studio ici (index.html absent)",
                                     "{}: no Vemro Studio here (index.html missing)", options.studio->string()));
    return 1;
  }

  auto state = std::make_shared<HubState>(options.name, options.name, true, pairing::draw_seed());
  if (options.studio) state->set_studio(std::make_unique<FrontEndFolder>(*options.studio));
  if (kept.warning) state->note_state_file(kept.warning->file.string(), kept.warning->text);
  settle_pairing_code(*state, folders);
  // Clients may ask for the profile as soon as the server listens.
  state->set_profile(*profile, std::nullopt);

  // IPv4 only: a device with a public IPv6 address, as most get where the
  // provider gives IPv6, would reach an IPv6 listener from that address,
  // which is not local, and be closed without a word instead of falling
  // back to IPv4 as it does when IPv6 is refused.
  auto server = http_server::start(platform::SocketAddress::v4({0, 0, 0, 0}, options.listen_port),
                                   service::request_handler(state));
  if (!server) {
    console::error_line(
        i18n::format("port {} indisponible : {}", "port {} unavailable: {}", options.listen_port, server.error().text));
    return 1;
  }
  // Taken from the server and not from the options: when port 0 is asked for, the system picks the
  // real one. The lock's description, the banner and the announcement all need that one.
  const std::uint16_t port = (*server)->local_address().port;
  if (*folder_lock) (void)(*folder_lock)->describe(fmt::format("pid {}, port {}", platform::process_id(), port));
  for (const auto& line : banner_lines(options.name, port, state->pairing_code(), options.studio.has_value(),
                                       state->has_pendant_page(), announce::host_name())) {
    console::plain_line(line);
  }
  // Held until the end: the hub stays announced while it runs.
  const auto announcement =
      options.announce ? announce_on_network(options.name, (*server)->local_address()) : std::nullopt;

  // Constant, so nothing in this program raises it: the loop gets no stop request through this
  // flag.
  const std::atomic<bool> stop{false};
  // Blocks this thread for the life of the hub. The locals are destroyed in reverse order once it
  // returns: the announcement goes before the server, and the folder lock after both.
  supervision::run_loop(*state, options.target, std::move(*profile), folders, stop, console::log_sink);
  return 0;
}

}  // namespace

// LC_ALL comes first, but when it is empty or not valid UTF-8, LANG decides. Only the prefix
// counts: "fr_CA.UTF-8" gives "fr", while "C" or no value gives "en". The result points to a
// literal, so it outlives the arguments.
std::string_view language_from_environment(const std::optional<std::string>& lc_all,
                                           const std::optional<std::string>& lang) {
  std::string_view value;
  if (lc_all && !lc_all->empty() && base::is_valid_utf8(*lc_all)) {
    value = *lc_all;
  } else if (lang && base::is_valid_utf8(*lang)) {
    value = *lang;
  }
  return value.starts_with("fr") ? "fr" : "en";
}

// The first source that applies decides: the file, the catalog, the kept profile, then the
// built-in one. A file or an identifier that fails is an error and does not fall through to the
// next source, so a mistyped option cannot start the hub with another machine's profile.
std::expected<profiles::DeviceProfile, std::string> choose_profile(const HubOptions& options,
                                                                   std::optional<profiles::DeviceProfile> kept) {
  if (options.profile_file) return read_profile_file(*options.profile_file);
  if (options.machine_id) {
    const catalogue::CatalogEntry* entry = catalogue::lookup(*options.machine_id);
    if (entry == nullptr) {
      return std::unexpected(i18n::format("machine « {} » absente du catalogue de Vemro",
                                          "machine \u201c{}\u201d is not in Vemro's catalog", *options.machine_id));
    }
    return entry->to_profile();
  }
  if (kept) return std::move(*kept);
  return profiles::DeviceProfile::builtin_3018();
}

// Gives three lines, plus one for each page that is present, so five at most. The host must come
// without its ".local" ending, which is added here.
std::vector<std::string> banner_lines(std::string_view name, std::uint16_t port, std::string_view code, bool studio,
                                      bool pendant, std::string_view host) {
  std::vector<std::string> lines = {
      i18n::format("Vemro Link « {} » \u2014 réseau local, port {}",
                   "Vemro Link \u201c{}\u201d \u2014 local network, port {}", name, port),
      i18n::format("Code d'appairage : {}", "Pairing code: {}", code),
      i18n::text_string("Chaque démarrage (job, broche, reprise) se confirme sur l'appareil qui l'envoie ; "
                        "pause et arrêt toujours possibles.",
                        "Every start (job, spindle, resume) is confirmed on the device that sends it; pause "
                        "and stop always possible."),
  };
  if (studio) {
    lines.push_back(
        i18n::format("Vemro Studio : http://{}.local:{}/", "Vemro Studio: http://{}.local:{}/", host, port));
  }
  if (pendant) {
    lines.push_back(i18n::format(
        "Pendant mobile (téléphone, tablette) : http://{}.local:{}/pendant \u2014 QR code : vemro-hub --pendant",
        "Mobile pendant (phone, tablet): http://{}.local:{}/pendant \u2014 QR code: vemro-hub --pendant", host, port));
  }
  return lines;
}

int run_program(std::span<const std::string_view> arguments) {
  // Without this, writing to a connection or pipe closed at the other end could kill the process
  // by a signal instead of returning an error.
  platform::ignore_broken_pipes();
  // The environment gives the language first; a --langue found by the parser replaces it below,
  // before start_hub writes its first message.
  i18n::set_language(
      language_from_environment(platform::environment_variable("LC_ALL"), platform::environment_variable("LANG")));
  const auto command_line = parse_command_line(arguments);
  // UsageError carries no detail, so the usage text is all that is shown, the same as for help;
  // only the exit status differs.
  if (!command_line) {
    print_usage();
    return 1;
  }
  if (std::holds_alternative<HelpRequest>(*command_line)) {
    print_usage();
    return 0;
  }
  const auto& options = std::get<HubOptions>(*command_line);
  if (options.language) i18n::set_language(*options.language);
  return start_hub(options);
}

}  // namespace vemro::hub
