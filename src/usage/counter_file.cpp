/*
 * Turns a machine's usage counter into JSON text and back, and loads it from the disk.
 * load_counter_file hands the file's text to parse_counter: a missing file gives a fresh counter,
 * a text that does not parse gives a fresh one with a notice, and other read errors go back to the
 * caller. counter_text is the writing half; putting its text on the disk is left to the caller.
 */
#include "usage/counter_file.hpp"

#include "i18n/text.hpp"
#include "platform/file_ops.hpp"
#include "usage/records.hpp"

namespace vemro::usage {
namespace {

using detail::member;

void write_task(json::Writer& w, const MaintenanceTask& task) {
  w.begin_object();
  member(w, "name", task.name);
  member(w, "every_h", task.every_h);
  member(w, "basis", basis_name(task.basis));
  member(w, "done_at_h", task.done_at_h);
  member(w, "done_on", task.done_on);
  w.end_object();
}

void write_limit(json::Writer& w, const ToolLimit& limit) {
  w.begin_object();
  member(w, "number", limit.number);
  member(w, "name", limit.name);
  member(w, "limit_h", limit.limit_h);
  member(w, "baseline_s", limit.baseline_s);
  member(w, "done_on", limit.done_on);
  w.end_object();
}

}  // namespace

json::Result<MachineUsage> parse_counter(std::string_view text) {
  return json::read_text(text, detail::usage_record());
}

std::string counter_text(const MachineUsage& usage) {
  std::string out;
  json::Writer w = json::Writer::pretty(out);
  w.begin_object();
  member(w, "machine_s", usage.machine_s);
  member(w, "spindle_s", usage.spindle_s);
  member(w, "since", usage.since);
  w.key("tasks");
  w.begin_array();
  for (const auto& task : usage.tasks) write_task(w, task);
  w.end_array();
  w.key("tool_limits");
  w.begin_array();
  for (const auto& limit : usage.tool_limits) write_limit(w, limit);
  w.end_array();
  w.end_object();
  return out;
}

std::filesystem::path unreadable_path(const std::filesystem::path& counter_file) {
  // Only the last extension is replaced: mill.json gives mill.illisible, and a.b.json gives
  // a.b.illisible.
  return std::filesystem::path(counter_file).replace_extension("illisible");
}

platform::IoResult<LoadedCounter> load_counter_file(const std::filesystem::path& path, std::string_view today) {
  auto text = platform::read_file(path);
  if (!text) {
    // The missing mark lets load_or_held bring back the counters it still holds for this path.
    // Other errors are passed on, because a fresh counter saved over a file that merely could not
    // be read would lose its hours.
    if (text.error().kind == platform::IoKind::NotFound)
      return LoadedCounter{MachineUsage::fresh(today), std::nullopt, false, true};
    return std::unexpected(std::move(text.error()));
  }
  auto usage = parse_counter(*text);
  if (usage) return LoadedCounter{std::move(*usage), std::nullopt, false};

  // A counter that does not read is kept for whoever wants to look at it,
  // and never silently: the caller reports the notice.
  LoadedCounter loaded{MachineUsage::fresh(today), std::nullopt, false};
  // The notice names the path the move returned, which differs from unreadable_path when that name
  // was taken.
  if (auto moved = platform::move_aside_keeping(path, unreadable_path(path)); moved) {
    loaded.notice = i18n::format("compteur illisible, mis de côté sous {} ; les compteurs repartent de zéro",
                                 "unreadable counter file set aside as {}; the counters start afresh", moved->string());
  } else {
    loaded.notice =
        i18n::format("compteur illisible, impossible de le mettre de côté ({}) : il reste en place",
                     "unreadable counter file could not be set aside ({}); it stays in place", moved.error().text);
    // Set together with notice: apply_and_save refuses the change on this flag and returns the
    // notice as its error without testing that there is one.
    loaded.must_not_write = true;
  }
  return loaded;
}

}  // namespace vemro::usage
