#include "usage/counter_store.hpp"

#include <map>

#include "i18n/text.hpp"
#include "platform/file_ops.hpp"
#include "usage/timestamp.hpp"

namespace vemro::usage {

std::mutex COUNTER_LOCK;

namespace {

std::string cannot_write_text(const std::filesystem::path& path, const platform::IoError& error) {
  return i18n::format("compteur : écriture impossible ({}) : {}", "counter: cannot write ({}): {}", path.string(),
                      error.text);
}

// The counters last read or saved, per file, under COUNTER_LOCK: a file
// that disappears while the hub runs (its state folder deleted) is made
// again from them rather than from zero.
std::map<std::filesystem::path, MachineUsage>& held_counters() {
  static std::map<std::filesystem::path, MachineUsage> held;
  return held;
}

// The counter in `path`, or the one held for it when the file is gone.
platform::IoResult<LoadedCounter> load_or_held(const std::filesystem::path& path, std::string_view today) {
  auto loaded = load_counter_file(path, today);
  if (!loaded) return loaded;
  auto& held = held_counters();
  if (loaded->missing) {
    if (const auto found = held.find(path); found != held.end()) {
      loaded->usage = found->second;
      loaded->notice = i18n::format(
          "fichier des compteurs {} disparu (dossier d'état supprimé ?) : refait avec les compteurs que le hub gardait",
          "counter file {} gone (state folder deleted?): made again from the counters the hub held", path.string());
    }
  } else if (!loaded->must_not_write) {
    held[path] = loaded->usage;
  }
  return loaded;
}

platform::IoResult<void> save(const std::filesystem::path& path, const MachineUsage& usage) {
  if (path.has_parent_path()) {
    if (auto r = platform::create_folders(path.parent_path(), platform::FileAccess::Private); !r) return r;
  }
  return platform::replace_file(path, counter_text(usage));
}

}  // namespace

std::string cannot_read_text(const platform::IoError& error) {
  return i18n::format("compteur : lecture impossible ({})", "counter: cannot read ({})", error.text);
}

platform::IoResult<LoadedCounter> read_counter(const std::filesystem::path& path) {
  const std::string today = today_text();
  std::lock_guard lock(COUNTER_LOCK);
  return load_or_held(path, today);
}

std::expected<CounterUpdate, std::string> apply_and_save(const std::filesystem::path& path, const UsageAction& action) {
  const std::string today = today_text();
  std::lock_guard lock(COUNTER_LOCK);
  auto loaded = load_or_held(path, today);
  if (!loaded) return std::unexpected(cannot_read_text(loaded.error()));
  if (loaded->must_not_write) return std::unexpected(std::move(*loaded->notice));
  if (auto r = apply(loaded->usage, action, today); !r) {
    // The refusal must not hide that the file was just set aside.
    if (loaded->notice) return std::unexpected(i18n::format("{} ; {}", "{}; {}", r.error(), *loaded->notice));
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = save(path, loaded->usage); !r) return std::unexpected(cannot_write_text(path, r.error()));
  held_counters()[path] = loaded->usage;
  return CounterUpdate{std::move(loaded->usage), std::move(loaded->notice)};
}

}  // namespace vemro::usage
