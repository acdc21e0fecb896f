/*
 * Keeps the pairing code and the machine profile on disk, and settles which hub may use the folder
 * that holds them. Operations walk an ordered folder list until one gives a result; a missing file
 * moves a search on, while other failures are treated differently from one operation to the next.
 * Both saves go through write_file, which shares set_aside with load_machine, so that an
 * unreadable file or one without a profile is moved rather than overwritten. No state stays in
 * memory between calls: notices and refusals travel back in the results.
 */
#include "hub/state_files.hpp"

#include "base/utf8.hpp"
#include "codec/profile_json.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "platform/environment.hpp"
#include "platform/file_ops.hpp"

namespace vemro::state_files {

namespace {

// The file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Whether a read failed because nothing is there: no file, or a path
// through something that is not a folder.
bool nothing_there(const std::filesystem::path& file, const platform::IoError& error) {
  if (error.kind == platform::IoKind::NotFound) return true;
  // This overload of status does not throw. A file that exists but may not be examined gets
  // another type than not_found, so a refused access does not pass for a missing file.
  std::error_code ignored;
  return std::filesystem::status(file, ignored).type() == std::filesystem::file_type::not_found;
}

}  // namespace

std::string unreadable_reason(std::string_view error) {
  return i18n::format("lecture impossible ({})", "cannot be read ({})", error);
}

FileNotice set_aside(const std::filesystem::path& file, std::string_view aside_name, std::string_view reason,
                     std::string_view then) {
  auto moved = platform::move_aside_keeping(file, file.parent_path() / aside_name);
  if (!moved) {
    return {file,
            i18n::format("{} : {} — impossible de le mettre de côté ({})", "{}: {} — could not be set aside ({})",
                         file.string(), reason, moved.error().text),
            false};
  }
  // The text quotes the path the move really used, which differs from `aside_name` when that name
  // was taken.
  std::string text = i18n::format("{} : {} — mis de côté sous {}", "{}: {} — set aside as {}", file.string(), reason,
                                  moved->string());
  if (!then.empty()) {
    text += "; ";
    text += then;
  }
  return {file, std::move(text), true};
}

// Gives one folder or none, the first source that answers winning. With an empty list the loops
// below do not run: saves report nothing written, and lock_folder succeeds without a lock.
Folders folders(const std::optional<std::filesystem::path>& data_folder) {
  if (data_folder) return {*data_folder};
  // An empty value would name the working folder: it counts as unset.
  if (auto state = platform::environment_variable("STATE_DIRECTORY"); state && !state->empty()) {
    return {std::filesystem::path(*state)};
  }
  if (auto user = platform::user_state_folder()) return {*user / "Vemro Link"};
  return {};
}

std::optional<std::string> read_code(const Folders& folders) {
  for (const auto& folder : folders) {
    const auto text = read_text(folder / kCodeFile);
    // An unreadable file is passed over here, whereas inspect_code stops at it and gives the
    // reason.
    if (!text) continue;
    const std::string_view code = i18n::trim(*text);
    if (code.empty()) return std::nullopt;
    return std::string(code);
  }
  return std::nullopt;
}

Saved write_file(const Folders& folders, std::string_view name, std::string_view bytes, std::string_view aside_name) {
  Saved saved;
  for (const auto& folder : folders) {
    if (!platform::create_folders(folder, platform::FileAccess::Private)) continue;
    const std::filesystem::path target = folder / name;
    // The rename would replace a file nobody could look at, or fail on a
    // folder: it goes aside first, and stays when it cannot.
    if (auto before = platform::read_file(target); !before && !nothing_there(target, before.error())) {
      saved.set_aside = set_aside(target, aside_name, unreadable_reason(before.error().text));
      // The notice stays in the result while the next folder is tried, so `written` can end up
      // true beside a notice whose `moved` is false.
      if (!saved.set_aside->moved) continue;
    }
    // A failed replacement goes on to the next folder, even when the file in place has just been
    // set aside.
    if (platform::replace_file(target, bytes, platform::FileAccess::Private)) {
      saved.written = true;
      return saved;
    }
  }
  return saved;
}

Saved save_code(const Folders& folders, std::string_view code) {
  // The added line feed does no harm on reading back, because read_code and inspect_code trim the
  // text.
  return write_file(folders, kCodeFile, std::string(code) + "\n", kUnreadableCodeFile);
}

Saved save_profile(const Folders& folders, const profiles::DeviceProfile& profile) {
  return write_file(folders, kMachineFile, codec::machine_file_text(profile), kUnreadableMachineFile);
}

KeptMachine load_machine(const Folders& folders) {
  for (const auto& folder : folders) {
    const std::filesystem::path file = folder / kMachineFile;
    auto bytes = platform::read_file(file);
    if (!bytes) {
      if (nothing_there(file, bytes.error())) continue;
      // Ends the search instead of trying the next folder: a profile found there would hide that
      // this one, with its keep-out zones, was not loaded.
      return KeptMachine{std::nullopt, std::nullopt, std::pair{file, std::move(bytes.error().text)}};
    }
    auto profile = parse_machine_file(*bytes);
    // The file was read but holds no profile; the parse error becomes the notice's reason, and
    // later folders are not consulted.
    if (!profile) return KeptMachine{std::nullopt, set_aside(file, kUnreadableMachineFile, profile.error()), {}};
    return KeptMachine{std::move(*profile), std::nullopt, {}};
  }
  return {};
}

std::string unreadable_machine_refusal(const std::filesystem::path& file, std::string_view error) {
  return i18n::format(
      "{} : lecture impossible ({}) — le hub ne démarre pas sans le profil de machine qu'il contient (zones "
      "interdites, positions, macros) : rendez-le lisible, ou déplacez-le pour démarrer avec le profil par défaut",
      "{}: cannot be read ({}) — the hub does not start without the machine profile it holds (keep-out zones, "
      "positions, macros): make it readable, or move it away to start with the default profile",
      file.string(), error);
}

KeptCode inspect_code(const Folders& folders) {
  for (const auto& folder : folders) {
    const std::filesystem::path file = folder / kCodeFile;
    auto bytes = platform::read_file(file);
    if (!bytes) {
      if (nothing_there(file, bytes.error())) continue;
      return KeptCode{file, std::nullopt, unreadable_reason(bytes.error().text)};
    }
    // Text that is not UTF-8 is turned into an empty view, so it shares the answer given for a
    // file of white space.
    const std::string_view code = base::is_valid_utf8(*bytes) ? i18n::trim(*bytes) : std::string_view();
    if (code.empty()) return KeptCode{file, std::nullopt, i18n::text_string("aucun code lisible", "no readable code")};
    return KeptCode{file, std::string(code), std::nullopt};
  }
  return {};
}

std::expected<std::optional<platform::FolderLock>, std::string> lock_folder(const Folders& folders) {
  for (const auto& folder : folders) {
    if (!platform::create_folders(folder, platform::FileAccess::Private)) continue;
    auto lock = platform::FolderLock::acquire(folder / kLockFile);
    if (lock) return std::optional(std::move(*lock));
    // Only a lock held by another hub refuses the start; a lock that fails for a different reason
    // lets the next folder be tried.
    if (lock.error().kind != platform::IoKind::WouldBlock) continue;
    // For a held lock, the error's text names the holder. It goes into the message only when it is
    // valid UTF-8 and not empty.
    const std::string& holder = lock.error().text;
    if (holder.empty() || !base::is_valid_utf8(holder)) {
      return std::unexpected(i18n::format(
          "{} : dossier d'état déjà utilisé par un autre Vemro Link ; celui-ci ne démarre pas",
          "{}: state folder already in use by another Vemro Link; this one does not start", folder.string()));
    }
    return std::unexpected(i18n::format(
        "{} : dossier d'état déjà utilisé par un autre Vemro Link ({}) ; celui-ci ne démarre pas",
        "{}: state folder already in use by another Vemro Link ({}); this one does not start", folder.string(),
        i18n::trim(holder)));
  }
  // An empty optional is still a success: the caller gets neither a lock nor a refusal.
  return std::optional<platform::FolderLock>{};
}

std::expected<profiles::DeviceProfile, std::string> parse_machine_file(std::string_view text) {
  // Checked before the codec sees the text, and reported with the same wording as its own
  // `unreadable` error.
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(std::string(codec::machine_file_error_text(codec::MachineFileError::unreadable)));
  }
  auto profile = codec::read_machine_file(text);
  if (!profile) return std::unexpected(std::string(codec::machine_file_error_text(profile.error())));
  return std::move(*profile);
}

std::optional<std::filesystem::path> writable_folder(const Folders& folders) {
  for (const auto& folder : folders) {
    if (!platform::create_folders(folder, platform::FileAccess::Private)) continue;
    // A folder that exists may still refuse new files, so creating it is not proof enough and a
    // probe follows.
    if (platform::probe_writable(folder, kWriteProbe)) return folder;
  }
  return std::nullopt;
}

}  // namespace vemro::state_files
