/*
 * Answers the link's queries and commands by handing small operations to the session, which runs
 * them with its Machine. Queries go through query and read values out; commands go through
 * driver_step, which carries the driver's refusal back, or through plain_step where the operation
 * has no result to give. Arguments are copied or moved into the operation, since it runs later
 * than the call that made it. Only check_lines does its main work on the caller's side, against a
 * copied basis.
 */
#include "link/station_operations.hpp"

#include <utility>

#include "link/controller_facts.hpp"
#include "link/link.hpp"
#include "link/operation_call.hpp"
#include "link/profile_zones.hpp"
#include "link/raw_line_check.hpp"

namespace vemro::link {

namespace {

using machine::Machine;
using operation::change_options;
using operation::driver_step;
using operation::query;

go_to::GoToTarget target_of(const GoToRequest& request) { return {request.x, request.y, request.z}; }

// Nothing waits or runs, the controller is idle at a known position, and
// its last report is newer than the last answer to a line: a report older
// than an answer may show the machine from before that line.
bool position_ready(const Machine& m) {
  // The counts must differ: with the last report and the last answer both at 12 the position is
  // not ready, with the report at 13 it is. The empty queues matter as well, since a line waiting
  // or unanswered could still move the machine.
  return m.pending().empty() && m.in_flight().empty() && !m.job() &&
         m.status().state.kind == machine::GrblState::Idle && m.status().machine_position &&
         m.lines_at_last_report() > m.lines_at_last_ack();
}

// Both are returned by value, so the caller's pair stays as it was when the session reads new
// settings.
SettingsAndDescriptions settings_and_descriptions(const Machine& m) { return {m.settings(), m.setting_descriptions()}; }

}  // namespace

// The values are given by position, so their order must follow the fields of ProfileOptionsUpdate.
// apply_profile_options writes the same four back; an option added to one belongs in the other.
ProfileOptionsUpdate ProfileOptionsUpdate::of(const machine::MachineOptions& options) {
  return {options.spindle_scaling, options.vacuum_lines, options.tool_setter_position, options.length_compensation};
}

// The cast is not checked at run time: it holds only while this object is the base part of a Link.
// A StationOperations created on its own must not reach it.
Link& StationOperations::link() { return static_cast<Link&>(*this); }

// ---- Queries ----

StationOperations::Answer<std::uint8_t> StationOperations::active_work_system() {
  return query<std::uint8_t>(link(), [](Session& s) { return s.machine().work_system_index(); });
}

StationOperations::Answer<std::optional<machine::Axes>> StationOperations::max_travel() {
  // Empty when the settings give no travel; callers must handle that rather than take it as zero.
  return query<std::optional<machine::Axes>>(link(), [](Session& s) { return s.machine().settings().travel(); });
}

StationOperations::Answer<ProbeStartPosition> StationOperations::probe_start_position() {
  // Position and work system are read in one operation, so they belong together. Two queries would
  // let another request change the work system in between.
  return query<ProbeStartPosition>(link(), [](Session& s) {
    return ProbeStartPosition{s.machine().status().machine_position, s.machine().work_system_index()};
  });
}

// Gives the state from the driver's status. homing_status and position_snapshot take theirs from
// position_context, where a feed hold on its way already counts, so the two can differ for a
// while.
StationOperations::Answer<machine::GrblState> StationOperations::machine_state() {
  return query<machine::GrblState>(link(), [](Session& s) { return s.machine().status().state; });
}

StationOperations::Answer<std::optional<double>> StationOperations::pull_off_for_tool_length() {
  return query<std::optional<double>>(link(), [](Session& s) { return s.machine().settings().homing_pull_off(); });
}

// Shares the query for the tool length, so a change there changes the tool table's value too.
StationOperations::Answer<std::optional<double>> StationOperations::pull_off_for_tool_table() {
  return pull_off_for_tool_length();
}

StationOperations::Answer<HomingStatus> StationOperations::homing_status() {
  return query<HomingStatus>(link(), [](Session& s) {
    // The reference is good only inside the operation, on the session thread; what leaves it is
    // the HomingStatus built from it. Its values are given by position and must keep the order of
    // the fields.
    const Machine& m = s.machine();
    return HomingStatus{m.homed(),
                        m.settings().homing_enabled(),
                        m.position_context().state,
                        m.settings().number(27),
                        m.settings().travel().has_value(),
                        m.controller_kind(),
                        m.machine_space()};
  });
}

StationOperations::Answer<HomingFlags> StationOperations::homing_enabled() {
  return query<HomingFlags>(link(), [](Session& s) {
    return HomingFlags{s.machine().settings().homing_enabled(), s.machine().homed()};
  });
}

StationOperations::Answer<PositionView> StationOperations::position_context() {
  return query<PositionView>(link(), [](Session& s) {
    // Taken once, so that the state and the work offset come from the same context.
    const machine::PositionContext context = s.machine().position_context();
    return PositionView{s.machine().status().spindle_speed, context.state, context.work_offset};
  });
}

StationOperations::Answer<PositionSnapshot> StationOperations::position_snapshot() {
  return query<PositionSnapshot>(link(), [](Session& s) {
    // The position is given even when position_ready is false, and may then be missing or out of
    // date; a caller that moves by it must look at the flag first.
    const Machine& m = s.machine();
    // A feed hold on its way counts as the hold: a run's step taken now
    // would wait for the resume.
    return PositionSnapshot{m.status().machine_position, m.status().spindle_speed, m.position_context().state,
                            position_ready(m)};
  });
}

StationOperations::Answer<ReferenceContext> StationOperations::reference_context() {
  return query<ReferenceContext>(link(), [](Session& s) {
    const Machine& m = s.machine();
    return ReferenceContext{m.settings().homing_pull_off(), m.homed(), m.settings().travel(), m.controller_kind(),
                            m.machine_space()};
  });
}

StationOperations::Answer<CardAndHomingFacts> StationOperations::card_and_homing_facts() {
  // Whether there is card support is worked out from the controller kind and its capabilities, not
  // from the file list: an empty list does not mean that there is no card.
  return query<CardAndHomingFacts>(link(), [](Session& s) {
    const Machine& m = s.machine();
    return CardAndHomingFacts{m.sd_files(), m.settings().homing_enabled(), m.settings().travel().has_value(),
                              controller_facts::sd_card(m.controller_kind(), m.capabilities()), m.machine_space()};
  });
}

StationOperations::Answer<bool> StationOperations::driver_probing() {
  return query<bool>(link(), [](Session& s) { return s.machine().probing_under_way(); });
}

StationOperations::Answer<machine::GrblSettings> StationOperations::controller_settings() {
  // The whole settings are copied out, so the caller can go through them at leisure without
  // holding up the session.
  return query<machine::GrblSettings>(link(), [](Session& s) { return s.machine().settings(); });
}

StationOperations::Answer<machine::GrblSettings> StationOperations::controller_settings_for_checks() {
  return controller_settings();
}

StationOperations::Answer<SettingsAndDescriptions> StationOperations::settings_with_descriptions() {
  // Read in one operation, so the descriptions match the settings they are shown beside.
  return query<SettingsAndDescriptions>(link(), [](Session& s) { return settings_and_descriptions(s.machine()); });
}

StationOperations::Answer<SettingsAndDescriptions> StationOperations::settings_rows() {
  return settings_with_descriptions();
}

StationOperations::Answer<JobStreamSettings> StationOperations::stream_settings() {
  return query<JobStreamSettings>(link(), [](Session& s) {
    // The stop on M1 is the option as set, while tool changes and planner blocks are worked out by
    // controller_facts from what the controller is and can do.
    const Machine& m = s.machine();
    return JobStreamSettings{controller_facts::job_tool_changes(m.options(), m.capabilities()), m.options().stop_on_m1,
                             controller_facts::planner_blocks(m.planner_blocks(), m.controller_kind())};
  });
}

// Works the move out from the position context alone and gives the driver nothing to send.
// go_to_position plans again when the move is made, so its outcome can differ if the position or
// the zones changed meanwhile.
StationOperations::Answer<GoToAnswer> StationOperations::plan_go_to(GoToRequest request) {
  return query<GoToAnswer>(link(), [request](Session& s) {
    return go_to::plan_move(target_of(request), request.machine, request.feed, request.z_feed,
                            s.machine().position_context());
  });
}

// The session is held up only for copying the basis. The check itself runs before this call
// returns, which is why it may capture lines by reference. Its answer holds for the moment of the
// copy: zones changed after that are not seen. No text means that nothing was refused.
StationOperations::Answer<std::optional<std::string>> StationOperations::check_lines(std::vector<std::string> lines) {
  // A client's list may hold many thousand lines and a zone as many
  // points: checked here, against a copy (see Session).
  return operation::on_a_copy<std::optional<std::string>, std::optional<machine::LinesZoneBasis>>(
      link(), [](Session& s) { return s.machine().lines_refusal_basis(); },
      [&](const std::optional<machine::LinesZoneBasis>& basis) { return machine::lines_zone_refusal(lines, basis); });
}

// Macros, macro runs, go-to moves and raw lines all end in check_lines, so a change to that check
// reaches every one of them.
StationOperations::Answer<std::optional<std::string>> StationOperations::check_macro_lines(
    std::vector<std::string> lines) {
  return check_lines(std::move(lines));
}

StationOperations::Answer<std::optional<std::string>> StationOperations::check_run_macro_lines(
    std::vector<std::string> lines) {
  return check_lines(std::move(lines));
}

StationOperations::Answer<std::optional<std::string>> StationOperations::check_go_to_lines(
    std::vector<std::string> lines) {
  return check_lines(std::move(lines));
}

StationOperations::Answer<std::optional<std::string>> StationOperations::check_raw_lines(
    std::vector<std::string> lines) {
  return check_lines(std::move(lines));
}

// Unlike check_lines, this runs wholly on the session thread, which does nothing else until the
// list has been gone through. The lines are moved into the operation, as the caller may have given
// up by the time its turn comes.
StationOperations::Answer<std::optional<std::string>> StationOperations::travel_refusal(
    std::vector<std::string> lines) {
  return query<std::optional<std::string>>(
      link(), [lines = std::move(lines)](Session& s) { return s.machine().travel_refusal(lines); });
}

// ---- Commands ----

StationOperations::Done StationOperations::request_parameters() {
  return driver_step<void>(link(), [](Session& s) { return s.machine().request_parameters(); });
}

StationOperations::Done StationOperations::request_settings() {
  return driver_step<void>(link(), [](Session& s) { return s.machine().request_settings(); });
}

StationOperations::Done StationOperations::write_settings(std::vector<machine::SettingWrite> settings) {
  // The captured list is const inside the operation, so the driver gets it to read and cannot move
  // from it.
  return driver_step<void>(
      link(), [settings = std::move(settings)](Session& s) { return s.machine().write_settings(settings); });
}

// Token and action are passed on as they came; whether they allow the erasure is for the driver to
// decide, and its refusal comes back as the error.
StationOperations::Done StationOperations::erase_controller_data(machine::EraseKind kind, std::uint64_t token,
                                                                 machine::ConfirmAction action) {
  return driver_step<void>(link(), [=](Session& s) { return s.machine().erase_controller_data(kind, token, action); });
}

// Probing is fixed here as the last argument, whatever action the caller names.
// consume_position_confirmation comes through here too, so both ask for the same kind of
// confirmation.
StationOperations::Done StationOperations::consume_grid_confirmation(std::uint64_t token,
                                                                     machine::ConfirmAction action) {
  return driver_step<void>(link(), [=](Session& s) {
    return s.machine().consume_confirmation(token, action, machine::ConfirmAction::Probing);
  });
}

StationOperations::Done StationOperations::consume_position_confirmation(std::uint64_t token,
                                                                         machine::ConfirmAction action) {
  return consume_grid_confirmation(token, action);
}

// The answer is held until the move's first line has gone to the controller. A caller is thus not
// told that the move succeeded while it still waits behind other lines.
StationOperations::Done StationOperations::go_to_position(GoToRequest request) {
  return driver_step<void>(
      link(),
      [request](Session& s) -> std::expected<void, machine::CommandError> {
        // The driver returns its plan, but the caller needs only success or the error, so the plan
        // is dropped.
        auto plan = s.machine().go_to_position(target_of(request), request.machine, request.feed, request.z_feed);
        if (!plan) return std::unexpected(std::move(plan.error()));
        return {};
      },
      Answered::OnceLinesGo);
}

StationOperations::Done StationOperations::list_sd_files() {
  return driver_step<void>(link(), [](Session& s) { return s.machine().list_sd_files(); });
}

// The return type is written out so that the result of the driver's call is converted to an
// expected; the lambda would otherwise take that call's own type. The same goes for
// stop_driver_probing.
StationOperations::Answer<bool> StationOperations::stop_motion() {
  return driver_step<bool>(
      link(), [](Session& s) -> std::expected<bool, machine::CommandError> { return s.machine().stop_motion(); });
}

StationOperations::Answer<bool> StationOperations::stop_driver_probing() {
  return driver_step<bool>(
      link(), [](Session& s) -> std::expected<bool, machine::CommandError> { return s.machine().stop_probing(); });
}

StationOperations::Done StationOperations::run_sd_file(std::string name, std::uint64_t token,
                                                       machine::ConfirmAction action) {
  return driver_step<void>(link(), [name = std::move(name), token, action](Session& s) {
    return s.machine().run_sd_file(name, token, action);
  });
}

// The lines come ready made from the caller; here they are only carried over to the session
// thread, together with whether the tool is new.
StationOperations::Done StationOperations::measure_tool_length(std::vector<std::string> lines, bool new_tool) {
  return driver_step<void>(link(), [lines = std::move(lines), new_tool](Session& s) {
    return s.machine().measure_tool_length(lines, new_tool);
  });
}

StationOperations::Done StationOperations::measure_tool_for_table(std::vector<std::string> lines, std::uint32_t tool) {
  return driver_step<void>(
      link(), [lines = std::move(lines), tool](Session& s) { return s.machine().measure_tool_for_table(lines, tool); });
}

StationOperations::Done StationOperations::set_tool_table_entry(std::uint32_t tool, double value) {
  return driver_step<void>(link(), [=](Session& s) { return s.machine().set_tool_table_entry(tool, value); });
}

// Gives no refusal of its own, hence plain_step. These zones have their own setter on the driver,
// apart from the profile's zones, which set_profile_zones puts into the options; setting one kind
// here does not go through the other.
StationOperations::Done StationOperations::set_project_zones(std::vector<profiles::KeepOutZone> zones, bool on,
                                                             double tool_diameter) {
  return operation::plain_step(link(), [zones = std::move(zones), on, tool_diameter](Session& s) {
    s.machine().set_project_zones(zones, on, tool_diameter);
  });
}

StationOperations::Done StationOperations::apply_profile_options(ProfileOptionsUpdate update) {
  return operation::plain_step(link(), [update = std::move(update)](Session& s) {
    // Only these four fields are assigned. The zones and the other options keep their values, so
    // this can be called before or after set_profile_zones.
    change_options(s.machine(), [&](machine::MachineOptions& options) {
      options.spindle_scaling = update.spindle_scaling;
      options.vacuum_lines = update.vacuum_lines;
      options.tool_setter_position = update.tool_setter_position;
      options.length_compensation = update.length_compensation;
    });
  });
}

StationOperations::Done StationOperations::set_profile_zones(std::vector<profiles::KeepOutZone> zones) {
  return operation::plain_step(link(), [zones = std::move(zones)](Session& s) mutable {
    // The conversion can give warnings along with zones. They do not stop the change: the zones
    // that came out of it are set, and the warnings go to the user as notices.
    ProfileZones profile = profile_zones(zones);
    change_options(s.machine(), [&](machine::MachineOptions& options) { options.zones = std::move(profile.zones); });
    // Notices are published before a call is answered, so the caller finds these warnings on the
    // board once it has its answer.
    for (auto& warning : profile.warnings) s.push_notice(machine::kNoticeWarning, std::move(warning));
  });
}

}  // namespace vemro::link
