/*
 * Turns a link event into the JSON object that clients read. The outer visitor writes the link's
 * own events and, when the event wraps one of the driver's, hands that inner event to a second
 * visitor, so the client sees a flat object with no trace of the wrapping. Both visitors are
 * stateless and are created for one call. Neither has a catch-all overload, so std::visit compiles
 * only while each alternative of both variants has an operator here that accepts it.
 */
#include "protocol/event_json.hpp"

#include <nlohmann/json.hpp>

#include "protocol/json_values.hpp"

namespace vemro::vue {

namespace {

using Value = nlohmann::json;
namespace ev = machine::event;

// In nlohmann::json a list of pairs that each start with a string becomes an object, so even this
// single pair gives {"kind": "homed"} and not an array.
Value kind_only(const char* kind) { return {{"kind", kind}}; }

Value with_text(const char* kind, const std::string& text) { return {{"kind", kind}, {"text", text}}; }

// The driver's events, in the order of their numbers.
struct MachineEventJson {
  Value operator()(const ev::ControllerGreeted& e) const {
    // The restart warning wins when both are present and the build warning shows only without it.
    // With neither the value is null, so the key is there in all cases.
    return {{"kind", "welcome"},
            {"text", e.line},
            {"warning", value_or_null(e.restart_warning ? e.restart_warning : e.build_warning)}};
  }
  Value operator()(const ev::Alarm& e) const { return {{"kind", "alarm"}, {"code", e.code}, {"text", e.text}}; }
  Value operator()(const ev::Error& e) const {
    // The source line is given only when the error belongs to a job line. Otherwise job_line is
    // null, so a client does not take the number in source_line for a line of a job.
    return {{"kind", "error"},
            {"code", e.code},
            {"text", e.text},
            {"line", value_or_null(e.line)},
            {"job_line", e.job_line ? Value(e.source_line) : Value(nullptr)}};
  }
  Value operator()(const ev::ControllerMessage& e) const { return with_text("message", e.text); }
  Value operator()(const ev::JobStarted& e) const { return {{"kind", "job_started"}, {"lines", e.lines}}; }
  Value operator()(const ev::JobEnded& e) const { return {{"kind", "job_finished"}, {"completed", e.completed}}; }
  Value operator()(const ev::ToolChangePause& e) const {
    return {{"kind", "tool_change"}, {"tool", value_or_null(e.tool)}, {"text", value_or_null(e.comment)}};
  }
  Value operator()(const ev::ProgramStopPause& e) const {
    return {{"kind", "program_stop"}, {"optional", e.optional}, {"text", value_or_null(e.comment)}};
  }
  Value operator()(const ev::JobPaused&) const { return kind_only("paused"); }
  Value operator()(const ev::Resuming&) const { return kind_only("resumed"); }
  Value operator()(const ev::ProbeResult& e) const {
    return {{"kind", "probe"}, {"success", e.success}, {"position", position(e.position)}};
  }
  Value operator()(const ev::Homed&) const { return kind_only("homed"); }
  Value operator()(const ev::SettingsRead&) const { return kind_only("settings"); }
  Value operator()(const ev::SdFilesRead&) const { return kind_only("sd_files"); }
  Value operator()(const ev::SettingEnumerationRead&) const { return kind_only("setting_descriptions"); }
  Value operator()(const ev::LinkSilent&) const { return kind_only("link_silent"); }
  Value operator()(const ev::LinkBack&) const { return kind_only("link_restored"); }
  Value operator()(const ev::StartupLineMoves& e) const {
    return {{"kind", "startup_line_moves"}, {"line", e.line}, {"text", e.text}};
  }
};

// The link's own events.
struct LinkEventJson {
  Value operator()(const link_event::Opened& e) const { return with_text("opened", e.target); }
  Value operator()(const link_event::Machine& e) const { return std::visit(MachineEventJson{}, e.event); }
  Value operator()(const link_event::JogHeartbeatLost&) const { return kind_only("jog_heartbeat_lost"); }
  Value operator()(const link_event::LinkLost& e) const { return with_text("lost", e.text); }
  Value operator()(const link_event::Closed&) const { return kind_only("closed"); }
  Value operator()(const link_event::JournalError& e) const { return with_text("journal_error", e.text); }
  Value operator()(const link_event::SettingsChecked& e) const {
    // Starts as an array so that a check without findings gives [] and not null. Each finding is
    // reduced to its message.
    Value findings = Value::array();
    for (const machine::StationFinding& finding : e.findings) findings.push_back(finding.message);
    return {{"kind", "settings_checked"}, {"findings", std::move(findings)}};
  }
  Value operator()(const link_event::SettingsArchived& e) const { return with_text("settings_archived", e.path); }
  // Clients tell a failed backup from a failed journal write by the text.
  Value operator()(const link_event::SettingsBackupFailed& e) const { return with_text("journal_error", e.text); }
  Value operator()(const link_event::StateFile& e) const {
    return {{"kind", "state_file"}, {"file", e.file}, {"text", e.text}};
  }
};

}  // namespace

Value event_json(const LinkEvent& event) { return std::visit(LinkEventJson{}, event); }

}  // namespace vemro::vue
