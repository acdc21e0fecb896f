/*
 * Converts job journal entries to and from single lines of JSON, and builds the entries
 * themselves. When a job starts, start_entry makes its entry; when it stops, end_entry makes the
 * second one, taking its cause from an EndReason. append_journal_line writes an entry as an
 * object, and parse_journal_line reads one back through EntryReader, which finds each field by its
 * position in kKeys. That key order is shared by the name table, the field switch and the array
 * form, so they must change together.
 */
#include "usage/journal_entry.hpp"

#include <array>
#include <cmath>

#include "i18n/text.hpp"
#include "usage/records.hpp"
#include "usage/timestamp.hpp"

namespace vemro::usage {
namespace {

using json::required;

// event_name and reason_name index these tables with the enumerator's value, so the order must
// follow the enums in the header: JournalReason::Alarm is 2 and gives "alarm".
constexpr std::array<std::string_view, 3> kEventNames = {"start", "end", "interrupted"};
constexpr std::array<std::string_view, 8> kReasonNames = {"emergency_stop", "stopped",   "alarm",  "error",
                                                          "reset",          "link_lost", "closed", "unknown"};

// Built once, on the first call, and shared by later ones. All four fields are required, so a tool
// lacking one makes its whole journal line unreadable.
const json::Record<JobTool>& tool_record() {
  using T = JobTool;
  static const json::Record<T> record("JobTool", required("number", &T::number), required("name", &T::name),
                                      required("cut_time_s", &T::cut_time_s),
                                      required("cut_length_mm", &T::cut_length_mm));
  return record;
}

// A journal line, read by hand rather than through a json::Record: a
// report reads every line of the journal, and this reader keeps the
// entry's buffers from line to line. The rules are a record's: an object
// (unknown keys skipped, none twice, event to lines required) or an array
// of 6 to 15 values in key order; null is absent for the optional values.
constexpr std::array<std::string_view, 15> kKeys = {"event", "job",        "time",       "file",   "machine",
                                                    "lines", "lines_done", "duration_s", "reason", "detail",
                                                    "code",  "device",     "estimate_s", "tools",  "zones_off"};
// Works only while the required keys come first in kKeys: both forms of a line are checked against
// this count, so a new optional key belongs after them.
constexpr std::size_t kRequired = 6;  // event to lines

// Comparing length and first character first rejects most keys cheaply. key[0] is read only once
// the lengths match, and no name in kKeys is empty, so an empty key never gets that far. An
// unknown key gives -1.
int key_index(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i].size() == key.size() && kKeys[i][0] == key[0] && kKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// A null leaves the value absent. Otherwise a default value is put in place first, so that read
// has something to fill; if read then fails, that value stays behind, which is why a failed entry
// must not be used.
template <class T, class Read>
json::Result<void> read_optional(json::Source& source, std::optional<T>& out, Read read) {
  auto null = source.read_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return read(*out);
}

// The case numbers are positions in kKeys, and the default stands for the last one, 14, zones_off.
// A key added to the table needs its own case here, or its value would be read into zones_off.
json::Result<void> read_field(std::size_t index, json::Source& source, JournalEntry& e) {
  auto text = [&](std::string& out) { return source.read_string(out, "a string"); };
  auto real = [&](double& out) { return json::Number{}.read(source, out); };
  auto u64 = [&](std::uint64_t& out) { return detail::U64{}.read(source, out); };
  switch (index) {
    case 0: return json::enumeration<JournalEvent>(kEventNames).read(source, e.event);
    case 1: return u64(e.job);
    case 2: return text(e.time);
    case 3: return text(e.file);
    case 4: return text(e.machine);
    case 5: return u64(e.lines);
    case 6: return read_optional(source, e.lines_done, u64);
    case 7: return read_optional(source, e.duration_s, real);
    case 8:
      return read_optional(source, e.reason, [&](JournalReason& out) {
        return json::enumeration<JournalReason>(kReasonNames).read(source, out);
      });
    case 9: return read_optional(source, e.detail, text);
    case 10: return read_optional(source, e.code, [&](std::uint8_t& out) { return detail::U8{}.read(source, out); });
    case 11: return read_optional(source, e.device, text);
    case 12: return read_optional(source, e.estimate_s, real);
    case 13: return json::fit_kind<std::vector<JobTool>>(tool_record()).read(source, e.tools);
    default: return json::List<json::Text>{}.read(source, e.zones_off);
  }
}

// Fills one entry from either form of a line: visit_map for an object, visit_seq for an array. It
// keeps only a reference, so the entry must outlive it.
class EntryReader final : public json::Visitor {
 public:
  explicit EntryReader(JournalEntry& entry) : entry_(entry) {}

  json::Result<void> visit_map(json::MapAccess& entries) override {
    // One bit per position in kKeys, so the table can grow to 32 keys at most. "job" is at 1 and
    // sets bit value 2; a second "job" finds it set and is refused.
    std::uint32_t seen = 0;
    for (;;) {
      auto key = entries.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      const int index = key_index(**key);
      // The value of an unknown key must still be consumed before the next key can be read. Such
      // keys set no bit, so repeating one is not an error.
      if (index < 0) {
        if (auto r = entries.skip_value(); !r) return r;
        continue;
      }
      const std::uint32_t bit = 1u << index;
      if (seen & bit) return std::unexpected(json::duplicate_field(kKeys[static_cast<std::size_t>(index)]));
      seen |= bit;
      auto value = entries.value();
      if (!value) return std::unexpected(std::move(value.error()));
      if (auto r = read_field(static_cast<std::size_t>(index), **value, entry_); !r) return r;
    }
    // Run after the whole object, since keys may come in any order; the first missing key in table
    // order is the one reported.
    for (std::size_t i = 0; i < kRequired; ++i) {
      if (!(seen & (1u << i))) return std::unexpected(json::missing_field(kKeys[i]));
    }
    return {};
  }

  json::Result<void> visit_seq(json::SeqAccess& elements) override {
    // Position alone decides the field, so a value can be left out only at the end: 8 values fill
    // event to duration_s, while 4 stop at i = 4, below kRequired, and fail.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto more = elements.next();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (i < kRequired) return std::unexpected(json::invalid_length(i, "struct JournalEntry with 15 elements"));
        break;
      }
      if (auto r = read_field(i, elements.element(), entry_); !r) return r;
    }
    return {};
  }

 private:
  JournalEntry& entry_;
};

using detail::member;

void write_tool(json::Writer& w, const JobTool& tool) {
  w.begin_object();
  member(w, "number", tool.number);
  member(w, "name", tool.name);
  member(w, "cut_time_s", tool.cut_time_s);
  member(w, "cut_length_mm", tool.cut_length_mm);
  w.end_object();
}

// An optional member, left out when absent.
template <class T>
void member(json::Writer& w, std::string_view key, const std::optional<T>& value) {
  // The unwrapped value is no longer an optional, so this calls detail::member and not itself.
  if (value) member(w, key, *value);
}

}  // namespace

std::string_view event_name(JournalEvent event) { return kEventNames[static_cast<std::size_t>(event)]; }

std::string_view reason_name(JournalReason reason) { return kReasonNames[static_cast<std::size_t>(reason)]; }

// Leaving out absent members is possible because the line is an object; in the array form a gap
// would shift the values after it. The final newline is what visit_journal_bytes splits the
// journal on.
void append_journal_line(std::string& out, const JournalEntry& e) {
  json::Writer w = json::Writer::compact(out);
  w.begin_object();
  member(w, "event", event_name(e.event));
  member(w, "job", e.job);
  member(w, "time", e.time);
  member(w, "file", e.file);
  member(w, "machine", e.machine);
  member(w, "lines", e.lines);
  member(w, "lines_done", e.lines_done);
  member(w, "duration_s", e.duration_s);
  if (e.reason) member(w, "reason", reason_name(*e.reason));
  member(w, "detail", e.detail);
  member(w, "code", e.code);
  member(w, "device", e.device);
  member(w, "estimate_s", e.estimate_s);
  // An omitted list reads back as an empty one, because parse_journal_line clears both lists
  // before reading.
  if (!e.tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const auto& tool : e.tools) write_tool(w, tool);
    w.end_array();
  }
  if (!e.zones_off.empty()) {
    w.key("zones_off");
    w.begin_array();
    for (const auto& zone : e.zones_off) w.string(zone);
    w.end_array();
  }
  w.end_object();
  out += '\n';
}

std::string journal_line(const JournalEntry& entry) {
  std::string out;
  append_journal_line(out, entry);
  return out;
}

std::optional<JournalEntry> parse_journal_line(std::string_view line) {
  JournalEntry entry;
  if (!parse_journal_line(line, entry)) return std::nullopt;
  return entry;
}

// event to lines are not reset, because a line without them is refused. After a failure they may
// therefore still hold the previous line's values.
bool parse_journal_line(std::string_view line, JournalEntry& entry) {
  // Required fields are always read over; the others start absent.
  entry.lines_done.reset();
  entry.duration_s.reset();
  entry.reason.reset();
  entry.detail.reset();
  entry.code.reset();
  entry.device.reset();
  entry.estimate_s.reset();
  entry.tools.clear();
  entry.zones_off.clear();
  json::TextReader reader(line);
  EntryReader fields(entry);
  // finish runs only once the container has been read, and turns down a line with more than white
  // space after its value.
  return reader.read_container(json::Source::Shape::Any, "struct JournalEntry", fields) && reader.finish();
}

EndReason EndReason::emergency_stop() {
  return {JournalReason::EmergencyStop, i18n::text_string("ARRÊT demandé", "STOP requested"), {}};
}

EndReason EndReason::stopped() {
  return {JournalReason::Stopped, i18n::text_string("arrêt du job demandé", "job stop requested"), {}};
}

// The number goes both into the words and into code, so a reader of the journal need not take it
// out of translated text.
EndReason EndReason::alarm(std::uint8_t alarm, std::string_view explanation) {
  return {JournalReason::Alarm, i18n::format("alarme {} : {}", "alarm {}: {}", alarm, explanation), alarm};
}

// Only the error number has a field of its own; the line number is kept in the words alone.
EndReason EndReason::error(std::uint8_t error, std::uint64_t line, std::string_view explanation) {
  return {JournalReason::Error,
          i18n::format("erreur {} à la ligne {} : {}", "error {} at line {}: {}", error, line, explanation), error};
}

// Shares the Error reason with error(); the absent code is what tells the two apart.
EndReason EndReason::board_abandoned(std::string_view text) { return {JournalReason::Error, std::string(text), {}}; }

EndReason EndReason::reset() {
  return {JournalReason::Reset, i18n::text_string("remise à zéro du contrôleur", "controller reset"), {}};
}

// Recorded under the same reason as reset(), so only the words tell them apart.
EndReason EndReason::board_restarted() {
  return {JournalReason::Reset, i18n::text_string("la carte a redémarré", "the board restarted"), {}};
}

EndReason EndReason::link_lost(std::string_view error_text) {
  return {JournalReason::LinkLost, i18n::format("liaison perdue : {}", "connection lost: {}", error_text), {}};
}

EndReason EndReason::closed() {
  return {JournalReason::Closed,
          i18n::text_string("liaison fermée pendant le job", "connection closed during the job"),
          {}};
}

EndReason EndReason::unknown() {
  return {JournalReason::Unknown, i18n::text_string("cause inconnue", "unknown cause"), {}};
}

// The identifier doubles as the time: job 1500 gives 1970-01-01T00:00:01.500Z.
JournalEntry start_entry(JobStart start) {
  JournalEntry e;
  e.event = JournalEvent::Start;
  e.job = start.job;
  e.time = format_utc_timestamp(start.job);
  e.file = std::move(start.file);
  e.machine = std::move(start.machine);
  e.lines = start.lines;
  e.device = std::move(start.device);
  // The finite test is there for infinity, which would pass the test above 0. An estimate turned
  // down is left absent, and the entry is still made.
  if (start.estimate_s && std::isfinite(*start.estimate_s) && *start.estimate_s > 0) e.estimate_s = start.estimate_s;
  e.tools = std::move(start.tools);
  e.zones_off = std::move(start.zones_off);
  return e;
}

// job repeats the start's identifier, by which unfinished_start pairs the two lines, while time is
// the moment of the end. Estimate, tools and zones stay on the start line only.
JournalEntry end_entry(JobEnd end) {
  JournalEntry e;
  e.job = end.job;
  e.time = format_utc_timestamp(end.now_unix_ms);
  e.file = std::move(end.file);
  e.machine = std::move(end.machine);
  e.lines = end.lines;
  e.duration_s = end.duration_s;
  e.device = std::move(end.device);
  // With 200 lines of which 198 were acknowledged, a completed job records 200 done and an
  // interrupted one 198.
  if (end.completed) {
    e.event = JournalEvent::End;
    e.lines_done = end.lines;
  } else {
    EndReason reason = end.reason ? std::move(*end.reason) : EndReason::unknown();
    e.event = JournalEvent::Interrupted;
    e.lines_done = end.lines_acked;
    e.reason = reason.reason;
    e.detail = std::move(reason.detail);
    e.code = reason.code;
  }
  return e;
}

}  // namespace vemro::usage
