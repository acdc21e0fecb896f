#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "platform/io_error.hpp"
#include "usage/machine_usage.hpp"

// The counter file of one machine: its JSON text, read and written, and
// loading it from the disk. Nothing here locks: callers hold COUNTER_LOCK
// (usage/counter_store.hpp).
namespace vemro::usage {

// A counter file's text: one JSON value and white space only. The counter
// and each task and limit may be an object (every key optional, unknown
// keys skipped, a repeated key refused) or an array of its fields in key
// order.
json::Result<MachineUsage> parse_counter(std::string_view text);

// Pretty JSON, two spaces per level, keys in field order, no newline at
// the end.
std::string counter_text(const MachineUsage& usage);

// The sibling under which a counter file that does not read is set aside:
// its extension replaced by "illisible" (or, when that name is taken, a
// name of its own beside it: "<slug>-2.illisible"…).
std::filesystem::path unreadable_path(const std::filesystem::path& counter_file);

struct LoadedCounter {
  MachineUsage usage;
  // Set when the file did not read: it was set aside and the counter
  // starts afresh, or it could not be set aside and stays in place.
  std::optional<std::string> notice;
  // The unreadable file is still in place: writing over it would lose it.
  bool must_not_write = false;
  // There was no file: the counter is a fresh one.
  bool missing = false;
};

// The counter in `path`: a fresh one dated `today` when the file is
// missing or does not read (the file is then moved to unreadable_path);
// the system's error when it cannot be read. Writes nothing else; an
// earlier copy set aside is never replaced.
platform::IoResult<LoadedCounter> load_counter_file(const std::filesystem::path& path, std::string_view today);

}  // namespace vemro::usage
