/*
 * Turns a copy of the link's status into the JSON object that clients read, and short lists into
 * arrays of rows. state_json and state_view share state_without_console, which writes the keys
 * with an empty "console": the first then fills in the rows as values, while the second hands the
 * lines to a StateView that writes them as text later. A part of the state that is absent reads
 * null, so its key is still there. Numbers become names through tables indexed by position, so the
 * order of a table must follow the numbers it names. Nothing is kept between calls.
 */
#include "protocol/state_json.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "machine/controller_settings.hpp"
#include "protocol/event_json.hpp"
#include "protocol/json_values.hpp"
#include "protocol/state_view.hpp"

namespace vemro::vue {

namespace {

using Value = nlohmann::json;
using machine::GrblState;

// Names by number, as the state writes them.
constexpr std::array<std::string_view, 10> kStateNames = {"unknown", "idle", "run",   "hold", "jog",
                                                          "alarm",   "door", "check", "home", "sleep"};
// Indexed by the number of status.link: 1 reads "connected". A value inserted in the middle of
// that numbering needs its name at the same place here, or the later ones read wrong.
constexpr std::array<std::string_view, 4> kLinkNames = {"connecting", "connected", "closing", "disconnected"};
constexpr std::array<std::string_view, 6> kFirmwareNames = {"GRBL",         "grblHAL", "FluidNC",
                                                            "Smoothieware", "Marlin",  "Duet"};
// Counted from 0: a wcs of 2 reads "G56", and 6 or more reads "G54".
constexpr std::array<std::string_view, 6> kWcsNames = {"G54", "G55", "G56", "G57", "G58", "G59"};
constexpr std::array<std::string_view, 3> kSpindleNames = {"off", "cw", "ccw"};
// Indexed by the number of the notice's strategy, for "length" in tool_change_json: 1 reads
// "setter".
constexpr std::array<std::string_view, 4> kLengthNames = {"zero_z", "setter", "measured_by_job", "tool_table"};
constexpr std::array<std::string_view, 4> kConsoleKinds = {"sent", "received", "info", "error"};

// The name of `index`, or the first name for a number out of the table.
template <std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, std::size_t index) {
  // The bound keeps an unexpected number from reading past the table, but its result looks like an
  // ordinary name: a state of 12 reads "unknown", while a spindle of 5 reads "off".
  return index < N ? names[index] : names[0];
}

// A flag that may be unknown: 0 false, 1 true, anything else null.
Value tri_state(std::uint8_t value) { return value <= 1 ? Value(value == 1) : Value(nullptr); }

// The letters of the active pins, in the order of the table below whatever changed first:
// pins.probe and pins.x together give "XP". With no pin active the text is empty, not null.
std::string pin_letters(const machine::Pins& pins) {
  std::string letters;
  const std::pair<bool, char> flags[] = {{pins.x, 'X'},     {pins.y, 'Y'},          {pins.z, 'Z'},
                                         {pins.probe, 'P'}, {pins.door, 'D'},       {pins.hold, 'H'},
                                         {pins.reset, 'R'}, {pins.cycle_start, 'S'}};
  for (const auto& [on, letter] : flags) {
    if (on) letters.push_back(letter);
  }
  return letters;
}

// "tool" exists only for a tool change and "optional" only for a program stop, so a reader must
// look at "kind" before either.
Value job_state_json(const JobState& state) {
  switch (state.kind) {
    case JobState::ToolChange: return {{"kind", "tool_change"}, {"tool", value_or_null(state.tool)}};
    // The double braces matter: a list of pairs that each begin with a string becomes an object,
    // while single braces here would give an array of two strings.
    case JobState::Running: return {{"kind", "running"}};
    case JobState::Pausing: return {{"kind", "pausing"}};
    case JobState::Paused: return {{"kind", "paused"}};
    case JobState::Restarting: return {{"kind", "restarting"}};
    case JobState::ProgramStop: return {{"kind", "program_stop"}, {"optional", state.optional_stop}};
    case JobState::Stopping: return {{"kind", "stopping"}};
  }
  // Reached only by a kind that no case names; such a job still reads as running. The switch has
  // no default, so that compiler warnings can point at a new kind left out.
  return {{"kind", "running"}};
}

// The file name alone decides whether there is a job: without it the whole object is null,
// whatever the counters still hold.
Value job_json(const LinkStatus& status) {
  if (!status.job_file) return nullptr;
  return {{"file", *status.job_file},
          {"acked", status.acked},
          {"total", status.total},
          {"state", job_state_json(status.job_state)},
          {"elapsed", number_or_null(status.elapsed_s)},
          {"line", status.line}};
}

// The two flags come from the mode: 1 or less neither blocks nor can be cancelled, 2 blocks
// without a cancel, 3 and above do both.
Value message_box_json(const std::optional<machine::MessageBox>& box) {
  if (!box) return nullptr;
  return {{"seq", box->seq},         {"mode", box->mode},         {"title", box->title},
          {"message", box->message}, {"blocking", box->mode > 1}, {"can_cancel", box->mode > 2}};
}

// While the offset is not known, reference_z may hold a number that means nothing, so it is
// written as null instead of as a height.
Value keep_out_json(const machine::KeepOutStatus& keep_out) {
  return {{"active", keep_out.enabled},
          {"off", keep_out.off},
          {"doubts", keep_out.doubts},
          {"unconfirmed", keep_out.unconfirmed},
          {"reference_z", keep_out.offset_known ? number_or_null(keep_out.reference_z) : Value(nullptr)}};
}

Value tool_length_json(const LinkStatus& status) {
  return {{"reference", number_or_null(status.tool_reference)},
          {"mounted", number_or_null(status.tool_mounted)},
          {"difference", number_or_null(status.tool_difference)},
          {"correction", value_or_null(status.tool_correction)},
          {"measuring", status.tool_measuring}};
}

// Null means that no tool change is waiting. Within a notice, the tool, the message, the measure
// and the warning can each be null on their own.
Value tool_change_json(const std::optional<machine::ToolChangeNotice>& notice) {
  if (!notice) return nullptr;
  return {{"tool", value_or_null(notice->tool)},
          {"message", value_or_null(notice->comment)},
          {"z_raised", notice->z_raised},
          {"length", name_of(kLengthNames, static_cast<std::size_t>(notice->strategy))},
          {"measured", number_or_null(notice->measured_offset)},
          {"zero_redone", notice->zero_redone},
          {"can_measure", notice->can_measure},
          {"title", notice->title},
          {"steps", notice->steps},
          {"warning", value_or_null(notice->warning)}};
}

// Null as a whole when the overrides are not known, so that a client does not take a missing
// report for 0 or 100 percent.
Value overrides_json(const std::optional<machine::Overrides>& overrides) {
  if (!overrides) return nullptr;
  return {{"feed", overrides->feed}, {"rapid", overrides->rapid}, {"spindle", overrides->spindle}};
}

Value remote_job_json(const std::optional<RemoteJob>& job) {
  if (!job) return nullptr;
  return {{"file", job->file}, {"started", job->started}, {"time_left", number_or_null(job->time_left_s)}};
}

Value sd_json(const std::optional<CardJob>& job) {
  if (!job) return nullptr;
  return {{"file", job->file}, {"percent", number_or_null(job->percent)}};
}

Value alarm_json(const std::optional<AlarmState>& alarm) {
  if (!alarm) return nullptr;
  return {{"code", alarm->code}, {"text", alarm->text}};
}

// Every key of the state but the console rows: "console" is an empty
// array, which the callers fill.
Value state_without_console(const LinkStatus& status, std::vector<Value> incidents);

}  // namespace

// The sub-state decides for Hold and Door: Hold:1 is true but Hold:0 false, Door:2 true but Door:1
// false. A kind not listed reads false, so a new kind that moves must be added here.
bool is_moving(const GrblState& state) {
  switch (state.kind) {
    case GrblState::Run:
    case GrblState::Jog:
    case GrblState::Home: return true;
    case GrblState::Hold: return state.sub_state == 1;
    case GrblState::Door: return state.sub_state == 2 || state.sub_state == 3;
    default: return false;
  }
}

// Takes the status by reference, so the console texts are copied into the rows; state_view avoids
// that copy.
Value state_json(const LinkStatus& status, std::vector<Value> incidents) {
  Value state = state_without_console(status, std::move(incidents));
  state["console"] = console_rows(status.console);
  return state;
}

StateView state_view(LinkStatus copy, std::vector<Value> incidents) {
  Value state = state_without_console(copy, std::move(incidents));
  // state_without_console does not read the console lines, so they are still whole in the copy and
  // can be moved out without copying their texts.
  return StateView(std::move(state), std::move(copy.console));
}

namespace {

// The order of the assignments does not show in the output: nlohmann::json keeps an object's keys
// sorted. Each call writes the full set of keys, with null or an empty array for what is absent.
Value state_without_console(const LinkStatus& status, std::vector<Value> incidents) {
  Value state = Value::object();
  state["link"] = name_of(kLinkNames, static_cast<std::size_t>(status.link));
  state["target"] = status.target;
  state["virtual"] = status.virtual_machine;
  state["error"] = value_or_null(status.error);
  state["state"] = name_of(kStateNames, status.grbl_state.kind);
  state["grbl_state"] = status.grbl_state.to_text();
  state["moving"] = is_moving(status.grbl_state);
  state["machine"] = position_or_null(status.machine_position);
  state["work"] = position_or_null(status.work_position);
  state["feed"] = number_or_null(status.feed);
  state["spindle_speed"] = number_or_null(status.spindle_speed);
  state["spindle"] = name_of(kSpindleNames, status.spindle);
  state["flood"] = status.flood;
  state["mist"] = status.mist;
  state["overrides"] = overrides_json(status.overrides);
  state["pins"] = pin_letters(status.pins);
  state["job"] = job_json(status);
  state["alarm"] = alarm_json(status.alarm);
  state["home"] = status.homed;
  state["firmware"] = name_of(kFirmwareNames, static_cast<std::size_t>(status.firmware));
  state["message_box"] = message_box_json(status.message_box);
  state["remote_job"] = remote_job_json(status.remote_job);
  state["continuous_jog_supported"] = status.continuous_jog_supported;
  state["keep_out"] = keep_out_json(status.keep_out);
  state["version"] = value_or_null(status.version);
  state["silent"] = status.silent;
  state["stop_on_its_way"] = value_or_null(status.stop_on_its_way);
  state["continuous_jog"] = status.continuous_jog;
  state["tool"] = value_or_null(status.tool);
  state["wcs"] = name_of(kWcsNames, status.wcs);
  state["travel"] = position_or_null(status.travel);
  state["sd"] = sd_json(status.sd_job);
  state["vacuum"] = tri_state(status.vacuum);
  state["axis_homing"] = tri_state(status.axis_homing);
  state["tool_length"] = tool_length_json(status);
  state["tool_change"] = tool_change_json(status.tool_change);
  state["tool_table"] = tool_table_rows(status.tool_table);
  state["tool_changer"] = status.tool_changer;
  // The key must exist even while empty: StateView::write_compact writes the console rows when it
  // meets "console" among the members, and would leave them out without it.
  state["console"] = Value::array();
  Value events = Value::array();
  // The JSON value has no reserve of its own, so this reaches the vector inside it. get_ref throws
  // on another type, which is why events is made an array first.
  events.get_ref<Value::array_t&>().reserve(status.events.size());
  for (const LinkEvent& event : status.events) events.push_back(event_json(event));
  state["events"] = std::move(events);
  // The vector is already the JSON array type, so it is moved in whole. Braces in place of the
  // parentheses would make an array that holds this array.
  state["incidents"] = Value(std::move(incidents));
  return state;
}

}  // namespace

// Also used by StateView's direct writer, so that both ways of writing a console row give a level
// the same name. Levels 0 to 3 have names of their own; 4 and above read "sent".
std::string_view console_kind(std::uint8_t level) { return name_of(kConsoleKinds, level); }

// StateView writes the same rows as text without this tree, and the two must agree byte for byte.
// A key added here must be added there too, at its place in the sorted order.
Value console_rows(std::span<const machine::Notice> lines) {
  Value rows = Value::array();
  rows.get_ref<Value::array_t&>().reserve(lines.size());
  for (const machine::Notice& line : lines) {
    // Built in place: the state of a busy turn holds many of these rows.
    Value& row = rows.emplace_back(Value::value_t::object);
    // The row is filled through the reference before the next emplace_back, and fields must not be
    // kept past this turn of the loop.
    auto& fields = row.get_ref<Value::object_t&>();
    fields.emplace("kind", console_kind(line.level));
    fields.emplace("text", line.text);
  }
  return rows;
}

Value tool_table_rows(std::span<const std::pair<std::uint32_t, double>> table) {
  // Made an array from the start, so that an empty table reads [] and not null.
  Value rows = Value::array();
  for (const auto& [number, z] : table) rows.push_back({{"number", number}, {"z", number_or_null(z)}});
  return rows;
}

// A "before" of null says that the setting was not read, which differs from an empty text.
// "vendor" is not part of the write: it is worked out here from the setting's number.
Value settings_write_rows(std::span<const SettingWrite> writes) {
  Value rows = Value::array();
  for (const SettingWrite& write : writes) {
    rows.push_back({{"setting", write.setting},
                    {"name", write.name},
                    {"unit", write.unit},
                    {"before", value_or_null(write.before)},
                    {"after", write.after},
                    {"vendor", grbl_settings::is_manufacturer_setting(write.setting)}});
  }
  return rows;
}

Value setting_value_rows(const SettingValues& values) {
  // The rows follow the container's own order; nothing is sorted here.
  Value rows = Value::array();
  for (const auto& [setting, value] : values) rows.push_back({{"setting", setting}, {"value", value}});
  return rows;
}

Value job_tool_rows(std::span<const JobToolEntry> tools) {
  Value rows = Value::array();
  // A tool whose diameter reads null keeps its row, so the list stays as long as the one given.
  for (const JobToolEntry& tool : tools) {
    rows.push_back({{"number", tool.number}, {"name", tool.name}, {"diameter", number_or_null(tool.diameter)}});
  }
  return rows;
}

}  // namespace vemro::vue
