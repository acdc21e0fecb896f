/*
 * Saves a machine's controller settings as stamped text files and lists them again. The file name
 * carries the kind of backup, the machine's slug and the stamp; save() composes it and
 * parse_name() takes it apart, so the two must change together. save() scans the backups of the
 * same slug, writes a file only when the settings differ from the newest one, then deletes the
 * surplus. scan() serves both save() and the listing, and its newest-first order decides which
 * backup is compared, which is the oldest and which ones go.
 */
#include "records/settings_backup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "base/utf8.hpp"
#include "i18n/text.hpp"
#include "machine/controller_settings.hpp"
#include "platform/file_ops.hpp"
#include "profiles/settings_diff.hpp"
#include "usage/timestamp.hpp"

namespace vemro::station {

namespace {

constexpr std::string_view kOriginPrefix = "origine-";
constexpr std::string_view kRegularPrefix = "reglages-";
constexpr std::string_view kExtension = ".txt";

// An unsigned decimal number: one optional '+', at least one digit, no
// overflow of 64 bits.
std::optional<std::uint64_t> read_stamp(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit <= UINT64_MAX without computing it. After 1844674407370955161 a
    // digit 5 still fits, giving exactly UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct BackupName {
  std::string_view slug;
  std::uint64_t stamp = 0;
  bool origin = false;
};

// "origine-" or "reglages-", a name slug, '-', the stamp, ".txt".
std::optional<BackupName> parse_name(std::string_view name) {
  BackupName parsed;
  if (name.starts_with(kOriginPrefix)) {
    parsed.origin = true;
    name.remove_prefix(kOriginPrefix.size());
  } else if (name.starts_with(kRegularPrefix)) {
    name.remove_prefix(kRegularPrefix.size());
  } else {
    return std::nullopt;
  }
  if (!name.ends_with(kExtension)) return std::nullopt;
  name.remove_suffix(kExtension.size());
  // The last dash is the one before the stamp, since a slug may hold dashes itself:
  // "reglages-ma-cnc-1700.txt" gives the slug "ma-cnc" and the stamp 1700.
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto stamp = read_stamp(name.substr(dash + 1));
  if (!stamp) return std::nullopt;
  parsed.slug = name.substr(0, dash);
  parsed.stamp = *stamp;
  return parsed;
}

// The backups of the folder, newest first; with a slug, only that
// machine name's.
platform::IoResult<std::vector<SettingsBackup>> scan(const std::filesystem::path& folder,
                                                     std::optional<std::string_view> slug) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) {
    // No folder means that nothing was saved yet. Were it an error, the first save() would stop
    // here before it could create the folder.
    if (error == std::errc::no_such_file_or_directory) return std::vector<SettingsBackup>{};
    return std::unexpected(platform::io_error_from_errno(error.value()));
  }
  std::vector<SettingsBackup> backups;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::string name = entries->path().filename().string();
    if (!base::is_valid_utf8(name)) continue;
    const auto parsed = parse_name(name);
    if (!parsed || (slug && parsed->slug != *slug)) continue;
    // The file is read in full to count its settings. One that does not read stays in the list
    // with a count of 0 and the error's text, so that a single bad file does not hide the others.
    const auto settings = SettingsBackup::read_settings(entries->path());
    backups.push_back(SettingsBackup{entries->path(), parsed->stamp, settings ? settings->size() : 0, parsed->origin,
                                     false, settings ? std::nullopt : std::optional(settings.error().text)});
  }
  // A failed increment ends the loop as well, so the error is looked at once more here. Otherwise
  // a partial list would pass for the whole, and save() could compare with a backup that is not
  // the newest.
  if (error) return std::unexpected(platform::io_error_from_errno(error.value()));
  std::stable_sort(backups.begin(), backups.end(),
                   [](const SettingsBackup& a, const SettingsBackup& b) { return a.stamp > b.stamp; });
  return backups;
}

// Among the backups that existed before a new one (newest first): the
// regular ones past the newest 19 are deleted. Origins stay, and so does
// the oldest regular backup while there is no origin, since it plays the
// origin's part.
platform::IoResult<void> apply_retention(const std::vector<SettingsBackup>& existing) {
  // A damaged backup is left for the user to look at.
  std::vector<const SettingsBackup*> deletable;
  bool has_origin = false;
  for (const auto& backup : existing) {
    has_origin = has_origin || backup.origin;
    if (!backup.origin && !backup.damage) deletable.push_back(&backup);
  }
  // The order is newest first, so the last element is the oldest undamaged regular backup; taking
  // it out of the list is what spares it.
  if (!has_origin && !deletable.empty()) deletable.pop_back();
  // Starts one short of kRegularKept because the backup just saved is not in this list and takes a
  // place of its own. With 25 deletable backups, indices 0 to 18 stay and 19 to 24 go.
  for (std::size_t i = SettingsBackup::kRegularKept - 1; i < deletable.size(); ++i) {
    if (auto r = platform::remove_file(deletable[i]->file); !r) return r;
  }
  return {};
}

}  // namespace

// A run of other bytes becomes one dash, written only once a letter or digit follows, so the slug
// has no dash at either end: "Ma CNC (v2)" gives "ma-cnc-v2". Bytes of accented letters count as
// other bytes, so "Éco 2" gives "co-2".
std::string SettingsBackup::name_slug(std::string_view machine_name) {
  std::string slug;
  bool pending_dash = false;
  for (const char c : machine_name) {
    const bool letter = base::is_ascii_letter(c);
    const bool digit = base::is_ascii_digit(c);
    if (!letter && !digit) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !slug.empty()) slug += '-';
    pending_dash = false;
    // Setting bit 0x20 turns an ASCII capital into its small letter and leaves a small letter as
    // it is.
    slug += letter ? static_cast<char>(c | 0x20) : c;
  }
  return slug.empty() ? std::string("machine") : slug;
}

// A result without a path is not a failure: there were no settings to save, or the newest backup
// already holds the same ones. Both cases return before the folder is created.
platform::IoResult<std::optional<std::filesystem::path>> SettingsBackup::save(const std::filesystem::path& folder,
                                                                              std::string_view machine_name,
                                                                              const machine::GrblSettings& settings,
                                                                              std::uint64_t now_ms) {
  using Saved = std::optional<std::filesystem::path>;
  // The user learns which file failed, not only how.
  const auto naming = [](const std::filesystem::path& path, platform::IoError error) {
    error.text = i18n::format("{} : {}", "{}: {}", path.string(), error.text);
    return std::unexpected(std::move(error));
  };
  if (settings.empty()) return Saved{};
  const std::string slug = name_slug(machine_name);
  auto existing = scan(folder, slug);
  if (!existing) return naming(folder, existing.error());
  std::uint64_t stamp = now_ms;
  if (!existing->empty()) {
    const SettingsBackup& newest = existing->front();
    const auto previous = read_settings(newest.file);
    if (!previous) return naming(newest.file, previous.error());
    if (grbl_settings::diff(*previous, settings.values()).empty()) return Saved{};
    // Stamps of one machine only grow, even when the clock went back.
    if (newest.stamp < UINT64_MAX) stamp = std::max(now_ms, newest.stamp + 1);
  }
  if (auto r = platform::create_folders(folder, platform::FileAccess::Private); !r) return naming(folder, r.error());
  // The first backup of a slug becomes its origin. Machine names that give the same slug share one
  // series in the folder, and so one origin.
  const std::string_view prefix = existing->empty() ? kOriginPrefix : kRegularPrefix;
  const std::filesystem::path file = folder / fmt::format("{}{}-{}{}", prefix, slug, stamp, kExtension);
  const std::string text = settings.to_text(fmt::format("{} - {}", machine_name, usage::format_utc_timestamp(stamp)));
  // Through a temporary sibling, whose name no scan takes for a backup: a
  // cut file would otherwise become the newest backup, or the origin.
  if (auto r = platform::replace_file(file, text); !r) return naming(file, r.error());
  // Deleting comes last, so that a failed write costs no earlier backup.
  if (auto r = apply_retention(*existing); !r) return naming(folder, r.error());
  return Saved{file};
}

std::expected<std::vector<SettingsBackup>, std::string> SettingsBackup::list(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::vector<SettingsBackup>{};
  auto backups = scan_folder(*folder);
  if (!backups) {
    return std::unexpected(i18n::format("sauvegardes des réglages : lecture impossible ({})",
                                        "settings backups: cannot be read ({})", backups.error().text));
  }
  std::vector<SettingsBackup> entries = std::move(*backups);
  if (entries.empty()) return entries;
  // Oldest first from the back: the oldest origin, else the oldest backup.
  auto original = std::find_if(entries.rbegin(), entries.rend(), [](const SettingsBackup& b) { return b.origin; });
  // Without an origin the oldest backup takes its part, the same one apply_retention() spares when
  // it is undamaged. entries is not empty here, so rbegin() points at an element.
  if (original == entries.rend()) original = entries.rbegin();
  original->original = true;
  return entries;
}

platform::IoResult<std::vector<SettingsBackup>> SettingsBackup::scan_folder(const std::filesystem::path& folder) {
  return scan(folder, std::nullopt);
}

// Serves the comparison in save() and the count in scan(), so whatever is refused here is also
// what the listing shows as damaged.
platform::IoResult<grbl_settings::SettingsMap> SettingsBackup::read_settings(const std::filesystem::path& file) {
  auto bytes = platform::read_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked before parsing, so that bytes which are not text give a clear error instead of
  // whatever settings the parser might find in them.
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(
        platform::IoError{platform::IoKind::InvalidData,
                          i18n::text_string("le fichier n'est pas du texte UTF-8", "the file is not UTF-8 text")});
  }
  return grbl_settings::parse_dump(*bytes);
}

std::string SettingsBackup::not_found_message() {
  return i18n::text_string("sauvegarde introuvable pour cette machine", "backup not found for this machine");
}

std::string SettingsBackup::unreadable_message(std::string_view error_text) {
  return i18n::format("sauvegarde illisible : {}", "unreadable backup: {}", error_text);
}

}  // namespace vemro::station
