#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/io_error.hpp"
#include "usage/counter_file.hpp"
#include "usage/machine_usage.hpp"
#include "usage/usage_action.hpp"

// The only roads to a counter file: a read for the usage report and a
// locked load-change-save for every change.
namespace vemro::usage {

// One lock for the counter files of every machine, held across a whole
// load, change and save so that two changes never lose each other and a
// reader never sees half a file. Take it last, after any other lock; it
// stays usable when a holder fails.
extern std::mutex COUNTER_LOCK;

// The counter in `path` under the lock (a missing or unreadable file gives
// a fresh counter dated today, except that a file gone since this process
// last read or saved it gives the counter it held then, with a notice that
// says so), or the system's error. Writes nothing but
// may set an unreadable file aside, which the notice then tells.
platform::IoResult<LoadedCounter> read_counter(const std::filesystem::path& path);

struct CounterUpdate {
  MachineUsage usage;                 // as saved
  std::optional<std::string> notice;  // an unreadable file was set aside
};

// Under the lock: loads the counter (or starts afresh), applies the
// change with today's date and replaces the file safely, creating its
// folder. Fails with a refusal of the change or "counter: cannot read
// ({})" / "counter: cannot write ({})" in the language of the moment; the
// file then keeps its previous content. An unreadable file that cannot be
// set aside is never written over.
std::expected<CounterUpdate, std::string> apply_and_save(const std::filesystem::path& path, const UsageAction& action);

// "compteur : lecture impossible ({})" / "counter: cannot read ({})".
std::string cannot_read_text(const platform::IoError& error);

}  // namespace vemro::usage
