// The station's commands, one row each, in the order the dispatcher's
// table lists them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "i18n/text.hpp"
#include "link/link.hpp"
#include "link/link_options.hpp"
#include "machine/commands_classify.hpp"
#include "machine/go_to.hpp"
#include "probe/centre_finder.hpp"
#include "probe/grid.hpp"
#include "probe/tool_setter.hpp"
#include "profiles/macros.hpp"
#include "profiles/saved_position.hpp"
#include "profiles/settings_dump.hpp"
#include "protocol/confirmations.hpp"
#include "protocol/json_values.hpp"
#include "station/macro_check.hpp"
#include "station/probe_runs.hpp"
#include "station/resume_answer.hpp"
#include "station/station.hpp"
#include "station/station_state.hpp"
#include "usage/timestamp.hpp"

namespace vemro::station {

namespace {

// Where machine X and Y lie for the centre finder: where the controller puts
// them once it has told it (a space running below 0 on one axis and above
// on the other is checked nowhere), else as the profile says.
probe::MachineSpace centre_space(const link::StationOperations::Answer<link::HomingStatus>& status,
                                 bool profile_negative) {
  if (status && status->space) {
    const machine::AxisSpan& x = (*status->space)[0];
    const machine::AxisSpan& y = (*status->space)[1];
    if (x.high <= 0 && y.high <= 0) return probe::MachineSpace::negative;
    if (x.low >= 0 && y.low >= 0) return probe::MachineSpace::positive;
    return probe::MachineSpace::unknown;
  }
  return profile_negative ? probe::MachineSpace::negative : probe::MachineSpace::positive;
}

using Value = nlohmann::json;
using vue::CommandAnswer;
using vue::kOneOf;
namespace cmd = vue::cmd;

std::unexpected<std::string> refused(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> failed(link::LinkError error) { return refused(std::move(error).into_text()); }

CommandAnswer done(std::expected<void, link::LinkError> answer) {
  if (!answer) return failed(std::move(answer.error()));
  return Value(nullptr);
}

std::string busy_text() { return i18n::text_string("un palpage est déjà en cours", "probing is already in progress"); }

std::string text_of(const std::vector<std::string>& problems) {
  std::string joined;
  for (const auto& problem : problems) {
    if (!joined.empty()) joined += '\n';
    joined += problem;
  }
  return joined;
}

std::expected<probe::Xyz, std::string> ready_start(link::Link& link) {
  auto snapshot = read_position(link);
  if (!snapshot) return refused(std::move(snapshot.error()));
  auto start = probing::ready_position(*snapshot);
  if (!start) return refused(start.error().text());
  return *start;
}

// The lines that probe the grid's first point, then its corners: every
// other point lies between them, at the same heights.
std::vector<std::string> grid_corner_lines(const leveling::GridPlan& plan) {
  std::array<std::uint32_t, 2> last{};
  for (const auto& [ix, iy] : plan.order) last = {std::max(last[0], ix), std::max(last[1], iy)};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto [ix, iy] = plan.order[i];
    if (i > 0 && !((ix == 0 || ix == last[0]) && (iy == 0 || iy == last[1]))) continue;
    std::ranges::move(leveling::point_gcode(plan, i), std::back_inserter(lines));
  }
  return lines;
}

machine::EraseKind erase_kind(vue::ResetKind kind) {
  switch (kind) {
    case vue::ResetKind::settings: return machine::EraseKind::Settings;
    case vue::ResetKind::offsets: return machine::EraseKind::Parameters;
    case vue::ResetKind::all: return machine::EraseKind::Everything;
  }
  return machine::EraseKind::Settings;
}

// What probing under way does with a command.
enum class WhileProbing : std::uint8_t {
  // Goes: a stop or a cancel, the spindle and coolant off, a query of the
  // controller, or a command that sends the controller nothing and leaves
  // the run's lines as they are.
  Passes,
  // Decides by itself: a console line by what it says, a run's preparation
  // or start by its own checks (a start is refused with the busy text after
  // the refusal that nothing was prepared).
  OwnRule,
  // Refused with the busy text: whatever else would reach the controller
  // and might change the probe (a move, a mode, an offset, a speed or feed
  // override, a setting, the spindle or coolant on, a tool change, a card
  // file, a message box answer) or what the run does with its result (the
  // profile's tool setter and length compensation).
  Refused,
};

template <class C>
constexpr WhileProbing while_probing() {
  if constexpr (kOneOf<C, cmd::Command, cmd::CommandConfirmed, cmd::ProbePrepare, cmd::ProbeNext, cmd::ProbeAll,
                       cmd::GridPrepare, cmd::GridStart, cmd::PositionReference, cmd::PositionCheck,
                       cmd::PositionStart>) {
    return WhileProbing::OwnRule;
  } else if constexpr (kOneOf<C, cmd::EmergencyStop, cmd::SoftReset, cmd::Pause, cmd::Resume, cmd::AbortJob,
                              cmd::JogCancel, cmd::ProbeCancel, cmd::ProbeClear, cmd::GridCancel, cmd::GridClear,
                              cmd::PositionCancel, cmd::PositionClear, cmd::SpindleOff, cmd::SettingsRead,
                              cmd::NeedsConfirmation, cmd::JogHeartbeat, cmd::TransferMode, cmd::Verbose,
                              cmd::VirtualSpeed, cmd::Ask, cmd::Forget, cmd::Preflight, cmd::Trace, cmd::ProbeProblems,
                              cmd::SettingsRows, cmd::SettingsPlan, cmd::SettingsForget, cmd::SettingsText,
                              cmd::SettingsBackups, cmd::MacroCheck, cmd::ResumePlan, cmd::ForgetInterrupted,
                              cmd::SetProjectZones, cmd::KeepOutCheck, cmd::UsageRead, cmd::UsageApply,
                              cmd::CenterFinder, cmd::GridProblems, cmd::Calibrate>) {
    return WhileProbing::Passes;
  } else {
    return WhileProbing::Refused;
  }
}

}  // namespace

// One command on the station, the link and the pending confirmations (the
// station's and the confirmations' mutexes held).
class Station::Commands {
 public:
  Commands(Station& station, link::Link& link, vue::PendingConfirmations& confirmations)
      : s_(station), link_(link), confirmations_(confirmations) {}

  // While probing is under way (a run of the station, between its steps
  // too, or the driver's Z probing or tool measure), only what cannot
  // change the probe reaches the controller (see WhileProbing, and
  // console_line_allowed_while_probing for console lines): the refusal of
  // any other command, none to let it run.
  std::optional<CommandAnswer> refusal_while_probing(const vue::MachineCommand& command) {
    const bool refusable = std::visit(
        [](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (kOneOf<C, cmd::Command, cmd::CommandConfirmed>) {
            return !driver::commands::console_line_allowed_while_probing(c.line);
          } else {
            return while_probing<C>() == WhileProbing::Refused;
          }
        },
        command.command);
    if (!refusable) return std::nullopt;
    if (auto busy = probing_under_way()) return refused(std::move(*busy));
    return std::nullopt;
  }

  // ---- Touch block ----
  std::optional<CommandAnswer> operator()(const cmd::ProbePrepare& c) {
    auto position = link_.probe_start_position();
    if (!position) return failed(std::move(position.error()));
    if (!position->machine_position) return refused(probe::position_unknown_text());
    const ProbeRequest& r = c.request;
    auto plan = probe::cycle_gcode(r.block, r.axes, r.tool_diameter, *position->machine_position,
                                   {r.origin_shift_x, r.origin_shift_y}, position->work_system + 1u);
    if (!plan) return refused(std::move(plan.error()));
    if (s_.probe_ && s_.probe_->phase() == probe::ProbePhase::Running) return refused(busy_text());
    s_.drop_probe();
    s_.probe_.emplace(std::move(*plan));
    return probe_json(*s_.probe_);
  }
  std::optional<CommandAnswer> operator()(const cmd::ProbeNext&) { return probe_start(false); }
  std::optional<CommandAnswer> operator()(const cmd::ProbeAll&) { return probe_start(true); }
  std::optional<CommandAnswer> operator()(const cmd::ProbeCancel&) {
    auto cancelled = cancel_probing();
    if (!cancelled) return refused(std::move(cancelled.error()));
    if (!s_.probe_) return Value(nullptr);
    return probe_json(*s_.probe_);
  }
  std::optional<CommandAnswer> operator()(const cmd::ProbeClear&) {
    auto cancelled = cancel_probing();
    s_.drop_probe();
    if (!cancelled) return refused(std::move(cancelled.error()));
    return Value(nullptr);
  }
  std::optional<CommandAnswer> operator()(const cmd::ProbeProblems& c) { return Value(probe::validate(c.block)); }

  // ---- Controller settings ----
  std::optional<CommandAnswer> operator()(const cmd::SettingsRows&) {
    auto rows = link_.settings_rows();
    if (!rows) return failed(std::move(rows.error()));
    return settings_rows_json(*rows, s_.settings_ready_);
  }
  std::optional<CommandAnswer> operator()(const cmd::SettingsRead&) { return done(link_.request_settings()); }
  std::optional<CommandAnswer> operator()(const cmd::SettingsPlan& c) {
    if (const auto* values = std::get_if<vue::SettingValues>(&c.source)) {
      return s_.plan_settings_write(link_, *values, c.vendor);
    }
    if (const auto* text = std::get_if<vue::SettingsPlanText>(&c.source)) {
      return s_.plan_settings_write(link_, grbl_settings::parse_dump(text->text), c.vendor);
    }
    return std::nullopt;  // a backup: the dispatcher reads it
  }
  std::optional<CommandAnswer> operator()(const cmd::SettingsWrite& c) {
    auto plan = s_.plans_.take(c.plan);
    if (!plan) return refused(plan_missing_text());
    if (auto refusal = refuse_plan_write(*plan)) return refused(std::move(*refusal));
    return done(link_.write_settings(std::move(plan->writes)));
  }
  std::optional<CommandAnswer> operator()(const cmd::SettingsForget& c) {
    s_.plans_.forget(c.plan);
    return Value(nullptr);
  }
  std::optional<CommandAnswer> operator()(const cmd::SettingsText&) {
    auto settings = link_.controller_settings();
    if (!settings || settings->empty()) return refused(settings_not_read_text());
    const std::string title =
        i18n::format("Réglages du contrôleur de « {} », lus le {}", "Controller settings of “{}”, read on {}",
                     s_.machine_name_, usage::format_utc_timestamp(s_.utc_ms_));
    return Value(settings->to_text(title));
  }
  std::optional<CommandAnswer> operator()(const cmd::ResetController& c) {
    auto taken = confirmations_.take(c.confirmation);
    if (!taken) return refused(std::move(taken.error()));
    if (c.kind != vue::ResetKind::offsets) {
      if (!c.vendor) {
        return refused(std::string(
            i18n::text("la remise à zéro des réglages touche aussi aux réglages du constructeur : dépliez d'abord "
                       "leur section",
                       "resetting the settings also resets the manufacturer settings: expand their section first")));
      }
      if (!s_.settings_ready_) return refused(settings_not_read_text());
    }
    return done(link_.erase_controller_data(erase_kind(c.kind), taken->token, taken->action));
  }

  // ---- Saved positions, macros, moves ----
  std::optional<CommandAnswer> operator()(const cmd::GoToPosition& c);
  std::optional<CommandAnswer> operator()(const cmd::MacroCheck& c) {
    const profiles::Macro macro{c.name, c.commands, std::nullopt};
    auto zones = link_.check_macro_lines(macros::command_lines(macro));
    const std::optional<std::string> keep_out = zones ? std::move(*zones) : std::nullopt;
    return Value{{"problems", check_macro(macro)},
                 {"needs_confirmation", needs_spindle_confirmation(macro)},
                 {"keep_out", vue::value_or_null(keep_out)}};
  }
  std::optional<CommandAnswer> operator()(const cmd::RunMacro& c);
  std::optional<CommandAnswer> operator()(const cmd::SdList&) { return done(link_.list_sd_files()); }
  std::optional<CommandAnswer> operator()(const cmd::SdRun& c) {
    auto taken = confirmations_.take(c.confirmation);
    if (!taken) return refused(std::move(taken.error()));
    return done(link_.run_sd_file(c.name, taken->token, taken->action));
  }

  // ---- Interrupted job ----
  std::optional<CommandAnswer> operator()(const cmd::ResumePlan& c) {
    const auto& job = s_.records_.interrupted();
    if (!job) {
      return refused(i18n::text_string("aucun job interrompu à reprendre", "no interrupted job to resume"));
    }
    if (auto refusal = s_.check_position_known(link_)) return refused(std::move(*refusal));
    return resume_answer(*job, c);
  }
  std::optional<CommandAnswer> operator()(const cmd::ForgetInterrupted&) {
    s_.records_.forget_interrupted();
    return Value(nullptr);
  }

  // ---- Profile and zones ----
  std::optional<CommandAnswer> operator()(const cmd::UpdateProfile& c) {
    const profiles::DeviceProfile& profile = c.profile;
    s_.apply_profile(profile);
    // Refusals leave the driver as it was; the station follows the profile.
    (void)link_.apply_profile_options(link::ProfileOptionsUpdate::of(link::LinkOptions::from_profile(profile).machine));
    (void)link_.set_profile_zones(profile.keep_out);
    s_.refresh_settings_findings(link_);
    return Value(nullptr);
  }
  std::optional<CommandAnswer> operator()(const cmd::SetProjectZones& c) {
    return done(link_.set_project_zones(c.zones, true, c.tool_diameter.value_or(0)));
  }
  std::optional<CommandAnswer> operator()(const cmd::KeepOutCheck& c) {
    if (c.checked) {
      if (!*c.checked) return refused(c.checked->error());
      return vue::value_or_null(**c.checked);
    }
    auto refusal = link_.check_raw_lines(c.lines);
    if (!refusal) return failed(std::move(refusal.error()));
    return vue::value_or_null(*refusal);
  }
  std::optional<CommandAnswer> operator()(const cmd::GoTo& c) {
    const link::GoToRequest request{c.x, c.y, c.z, c.machine, c.feed, c.z_feed};
    auto plan = link_.plan_go_to(request);
    if (!plan) return failed(std::move(plan.error()));
    if (!*plan) return refused(std::move(plan->error()));
    if (auto sent = link_.go_to_position(request); !sent) return failed(std::move(sent.error()));
    return Value{{"machine_target", vue::position((*plan)->destination)}};
  }
  std::optional<CommandAnswer> operator()(const cmd::CenterFinder& c) {
    probe::WorkArea area;
    if (auto travel = link_.max_travel(); travel && *travel) {
      area.travel = {(**travel)[0], (**travel)[1]};
      area.space = centre_space(link_.homing_status(), s_.negative_space_);
    }
    std::array<std::array<double, 2>, 3> points{};
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = {c.points[i].x, c.points[i].y};
    auto circle = probe::circle_through_points(points, area);
    if (!circle) return refused(probe::check_center_points(circle.error()));
    return Value{{"center", {vue::number_or_null(circle->centre[0]), vue::number_or_null(circle->centre[1])}},
                 {"diameter", vue::number_or_null(circle->diameter)}};
  }

  // ---- Tool length ----
  std::optional<CommandAnswer> operator()(const cmd::ToolLengthMeasure& c) {
    auto lines = measure_lines(link_.pull_off_for_tool_length());
    if (!lines) return refused(std::move(lines.error()));
    return done(link_.measure_tool_length(std::move(*lines), c.new_tool));
  }
  std::optional<CommandAnswer> operator()(const cmd::ToolTableSet& c) {
    return done(link_.set_tool_table_entry(c.number, c.z));
  }
  std::optional<CommandAnswer> operator()(const cmd::ToolTableMeasure& c) {
    auto lines = measure_lines(link_.pull_off_for_tool_table());
    if (!lines) return refused(std::move(lines.error()));
    return done(link_.measure_tool_for_table(std::move(*lines), c.number));
  }

  // ---- Levelling grid ----
  std::optional<CommandAnswer> operator()(const cmd::GridPrepare& c) {
    if (s_.busy()) return refused(busy_text());
    auto plan = leveling::probe_plan(c.spec);
    if (!plan) return refused(std::move(plan.error()));
    s_.grid_.emplace(std::move(*plan));
    return grid_json(*s_.grid_);
  }
  std::optional<CommandAnswer> operator()(const cmd::GridStart& c);
  std::optional<CommandAnswer> operator()(const cmd::GridCancel&) {
    if (!s_.grid_) return Value(nullptr);
    auto cancelled = cancel(*s_.grid_);
    if (!cancelled) return refused(std::move(cancelled.error()));
    return grid_json(*s_.grid_);
  }
  std::optional<CommandAnswer> operator()(const cmd::GridClear&) {
    std::expected<void, std::string> cancelled;
    if (s_.grid_) {
      cancelled = cancel(*s_.grid_);
      s_.grid_.reset();
    }
    if (!cancelled) return refused(std::move(cancelled.error()));
    return Value(nullptr);
  }
  std::optional<CommandAnswer> operator()(const cmd::GridProblems& c) { return Value(leveling::validate(c.spec)); }

  // ---- Position check ----
  std::optional<CommandAnswer> operator()(const cmd::PositionReference& c) {
    if (s_.busy()) return refused(busy_text());
    auto start = ready_start(link_);
    if (!start) return refused(std::move(start.error()));
    const ProbeRequest& r = c.request;
    auto check = probe::PositionCheck::prepare_reference(r.block, r.axes, r.tool_diameter, *start);
    if (!check) return refused(check.error().text());
    return install(std::move(*check));
  }
  std::optional<CommandAnswer> operator()(const cmd::PositionCheck& c) {
    if (s_.busy()) return refused(busy_text());
    if (auto start = ready_start(link_); !start) return refused(std::move(start.error()));
    auto context = link_.reference_context();
    if (!context) return failed(std::move(context.error()));
    auto check = probe::PositionCheck::prepare(
        c.reference, c.threshold, {context->homed, context->travel, context->pull_off, context->space, context->kind});
    if (!check) return refused(check.error().text());
    return install(std::move(*check));
  }
  std::optional<CommandAnswer> operator()(const cmd::PositionStart& c);
  std::optional<CommandAnswer> operator()(const cmd::PositionCancel&) {
    if (!s_.position_) return Value(nullptr);
    auto cancelled = cancel(s_.position_->session());
    if (!cancelled) return refused(std::move(cancelled.error()));
    return position_json(*s_.position_);
  }
  std::optional<CommandAnswer> operator()(const cmd::PositionClear&) {
    std::expected<void, std::string> cancelled;
    if (s_.position_) cancelled = cancel(s_.position_->session());
    s_.drop_position();
    if (!cancelled) return refused(std::move(cancelled.error()));
    return Value(nullptr);
  }

  // ---- Calibration ----
  std::optional<CommandAnswer> operator()(const cmd::Calibrate& c) {
    auto settings = link_.controller_settings();
    const grbl_settings::SettingsMap none;
    auto report = calibration::evaluate(c.piece, c.measures, settings ? settings->values() : none);
    if (!report) return refused(std::move(report.error()));
    return calibration_json(*report);
  }

  // Everything else is the dispatcher's.
  template <class C>
  std::optional<CommandAnswer> operator()(const C&) {
    return std::nullopt;
  }

 private:
  using ProbeRequest = vue::ProbeRequest;

  std::optional<CommandAnswer> probe_start(bool run_all);
  // The refusal of a command that would start a probing motion while a run
  // of the station or the driver's own probing is under way: two runs
  // waiting at once would take the same probe report.
  std::optional<std::string> probing_under_way();
  // A cancel: while the run's moves may still be under way the machine
  // stops as a job's controlled stop stops it (a feed hold, then a
  // controller reset) and the run waits for nothing more; otherwise the
  // run's own cancel. The error is the text of a stop the link could not
  // make (the run is cancelled all the same).
  template <class Run>
  std::expected<void, std::string> cancel(Run& run);
  // The touch-block run's cancel also ends the driver's own probing (a Z
  // probing or a tool measure), which has no cancel of its own short of
  // STOP: the busy rule counts it as probing under way, and at most one
  // of them moves at a time.
  std::expected<void, std::string> cancel_probing();
  std::expected<std::vector<std::string>, std::string> measure_lines(
      link::StationOperations::Answer<std::optional<double>> pull_off);
  CommandAnswer install(probe::PositionCheck check) {
    s_.drop_position();
    s_.position_.emplace(std::move(check));
    return position_json(*s_.position_);
  }
  // Drops a confirmation the command brought and will not use.
  void drop(const std::optional<std::uint64_t>& number) {
    if (number) confirmations_.remove(*number);
  }

  Station& s_;
  link::Link& link_;
  vue::PendingConfirmations& confirmations_;
};

std::optional<CommandAnswer> Station::Commands::probe_start(bool run_all) {
  if (!s_.probe_) return refused(i18n::text_string("aucun palpage préparé", "no probing prepared"));
  if (auto busy = probing_under_way()) return refused(std::move(*busy));
  auto wanted = s_.probe_->request_start(run_all);
  if (!wanted) return refused(wanted.error().text());
  if (*wanted) {
    auto machine = link_.position_snapshot();
    if (!machine) {
      s_.probe_->cancel();  // no run-all left to start by itself
      return failed(std::move(machine.error()));
    }
    if (auto refusal = step_travel_refusal(*s_.probe_, link_)) {
      s_.probe_->cancel();
      return refused(std::move(*refusal));
    }
    if (auto started = s_.probe_->start(machine->state, machine->machine_position, stop_count(link_)); !started) {
      return refused(started.error().text());
    }
    pump(*s_.probe_, link_);
  }
  return probe_json(*s_.probe_);
}

std::optional<std::string> Station::Commands::probing_under_way() {
  if (s_.busy()) return busy_text();
  auto driver = link_.driver_probing();
  if (!driver) return std::move(driver.error()).into_text();
  if (*driver) return busy_text();
  return std::nullopt;
}

template <class Run>
std::expected<void, std::string> Station::Commands::cancel(Run& run) {
  link::StationOperations::Answer<bool> stopped = false;
  if (run.under_way()) stopped = link_.stop_motion();
  if (stopped && *stopped) {
    run.cancel_stopped();
  } else {
    run.cancel();
    pump(run, link_);
  }
  if (!stopped) return std::unexpected(std::move(stopped.error()).into_text());
  return {};
}

std::expected<void, std::string> Station::Commands::cancel_probing() {
  std::expected<void, std::string> cancelled;
  if (s_.probe_) cancelled = cancel(*s_.probe_);
  auto driver = link_.stop_driver_probing();
  if (!driver && cancelled) return failed(std::move(driver.error()));
  return cancelled;
}

std::expected<std::vector<std::string>, std::string> Station::Commands::measure_lines(
    link::StationOperations::Answer<std::optional<double>> pull_off) {
  if (!pull_off) return failed(std::move(pull_off.error()));
  if (!s_.tool_setter_) {
    return refused(i18n::text_string("aucun capteur de longueur d'outil dans le profil de la machine",
                                     "no tool length sensor in the machine profile"));
  }
  // The tool travels to the sensor under the top of Z where the controller
  // puts it, as a go-to to a saved position does; a board that reports no
  // travel keeps its top at 0.
  auto status = link_.homing_status();
  if (!status) return failed(std::move(status.error()));
  double top = 0;
  double travel = profiles::SavedPosition::travel_height(*pull_off);
  if (status->space) {
    top = (*status->space)[2].high;
    travel = machine::planned_z_top(*status->space, *pull_off);
  } else if (status->travel_known) {
    return refused(machine::unknown_space_text(status->kind));
  }
  return probe::measure_gcode(*s_.tool_setter_, travel, top);
}

std::optional<CommandAnswer> Station::Commands::operator()(const cmd::GoToPosition& c) {
  auto status = link_.homing_status();
  if (!status) return failed(std::move(status.error()));
  // Over the top of a travel whose end is not known: on a board whose
  // coordinates rise from its zero, "the top" would be its bottom.
  if (auto refusal = go_to::unreported_travel_refusal(status->travel_known, status->kind)) {
    return refused(std::move(*refusal));
  }
  if (!status->homed) {
    if (!status->homing_enabled) {
      return refused(i18n::text_string(
          "positions enregistrées indisponibles sans prise d'origine ($22=0) : le haut de la course n'est pas connu",
          "saved positions unavailable without homing ($22=0): the top of the travel is unknown"));
    }
    return refused(std::string(
        i18n::text("faites d'abord la prise d'origine : les positions enregistrées sont en coordonnées machine",
                   "home the machine first: saved positions are in machine coordinates")));
  }
  // The top the moves rise to is where the controller puts Z.
  if (!status->space) return refused(machine::unknown_space_text(status->kind));
  if (status->state.holds()) return refused(machine::CommandError::not_idle(status->state).text());
  if (status->state.kind != machine::GrblState::Idle) {
    return refused(
        i18n::text_string("machine occupée : attendez qu'elle soit au repos", "machine busy: wait until it is idle"));
  }
  const double feed = std::isfinite(c.feed) && c.feed > 0 ? c.feed : 300;
  const profiles::SavedPosition position{"", c.x, c.y, c.z};
  const double top = machine::planned_z_top(*status->space, status->pull_off);
  auto lines = position.goto_lines(feed, top, top);
  if (auto refusal = refusal_text(link_.travel_refusal(lines))) return refused(std::move(*refusal));
  if (auto refusal = refusal_text(link_.check_go_to_lines(lines))) return refused(std::move(*refusal));
  std::vector<link::LineToSend> sends;
  for (auto& line : lines) sends.push_back({std::move(line), link::LineToSend::Kind::Station});
  if (auto sent = link_.send_lines(std::move(sends)); !sent) return failed(std::move(sent.error()));
  return Value(nullptr);
}

std::optional<CommandAnswer> Station::Commands::operator()(const cmd::RunMacro& c) {
  const profiles::Macro macro{c.name, c.commands, std::nullopt};
  if (auto problems = check_macro(macro); !problems.empty()) {
    drop(c.confirmation);
    return refused(text_of(problems));
  }
  std::vector<std::string> lines = macros::command_lines(macro);
  if (std::ranges::count_if(lines, [](const std::string& l) { return line_starts_spindle(l); }) > 1) {
    drop(c.confirmation);
    return refused(std::string(
        i18n::text("cette macro démarre la broche plusieurs fois : scindez-la, chaque démarrage doit être confirmé",
                   "this macro starts the spindle more than once: split it, each start must be confirmed")));
  }
  auto zones = link_.check_run_macro_lines(lines);
  if (!zones) return failed(std::move(zones.error()));
  if (*zones) {
    drop(c.confirmation);
    return refused(std::move(**zones));
  }
  std::optional<vue::TakenConfirmation> taken;
  if (needs_spindle_confirmation(macro)) {
    if (!c.confirmation) {
      return refused(std::string(i18n::text("cette macro démarre la broche : confirmation obligatoire",
                                            "this macro starts the spindle: confirmation required")));
    }
    auto took = confirmations_.take(*c.confirmation);
    if (!took) return refused(std::move(took.error()));
    taken = *took;
  } else {
    drop(c.confirmation);
  }
  // The user's lines go as written, as console lines do: their own unit
  // words hold, and nothing goes between them.
  std::vector<link::LineToSend> sends;
  for (auto& line : lines) {
    if (line_starts_spindle(line) && taken) {
      sends.push_back({std::move(line), link::LineToSend::Kind::Confirmed, taken->token, taken->action});
    } else {
      sends.push_back({std::move(line), link::LineToSend::Kind::Console});
    }
  }
  if (auto sent = link_.send_lines(std::move(sends)); !sent) return failed(std::move(sent.error()));
  return Value(nullptr);
}

std::optional<CommandAnswer> Station::Commands::operator()(const cmd::GridStart& c) {
  if (!s_.grid_) {
    return refused(i18n::text_string("aucune grille de palpage préparée", "no probing grid prepared"));
  }
  if (auto busy = probing_under_way()) return refused(std::move(*busy));
  if (auto ready = s_.grid_->check_session(); !ready) return refused(ready.error().text());
  auto context = link_.position_context();
  if (!context) return failed(std::move(context.error()));
  if (auto ready = probe::GridSession::check_machine(context->state, context->spindle_speed, context->work_offset);
      !ready) {
    return refused(ready.error().text());
  }
  if (auto refusal = refusal_text(link_.travel_refusal(grid_corner_lines(s_.grid_->plan())))) {
    return refused(std::move(*refusal));
  }
  auto taken = confirmations_.take(c.confirmation);
  if (!taken) return refused(std::move(taken.error()));
  if (auto used = link_.consume_grid_confirmation(taken->token, taken->action); !used) {
    return failed(std::move(used.error()));
  }
  s_.grid_->start(*context->work_offset, stop_count(link_));
  pump(*s_.grid_, link_);
  return grid_json(*s_.grid_);
}

std::optional<CommandAnswer> Station::Commands::operator()(const cmd::PositionStart& c) {
  if (!s_.position_) {
    return refused(std::string(i18n::text("aucune vérification de position préparée", "no position check prepared")));
  }
  if (auto busy = probing_under_way()) return refused(std::move(*busy));
  if (auto start = ready_start(link_); !start) return refused(std::move(start.error()));
  auto taken = confirmations_.take(c.confirmation);
  if (!taken) return refused(std::move(taken.error()));
  if (auto used = link_.consume_position_confirmation(taken->token, taken->action); !used) {
    return failed(std::move(used.error()));
  }
  auto wanted = s_.position_->begin();
  if (!wanted) return refused(wanted.error().text());
  if (*wanted) {
    auto machine = link_.position_snapshot();
    if (!machine) {
      s_.position_->start_refused();
      s_.position_->session().cancel();
      return failed(std::move(machine.error()));
    }
    probe::ProbeSession& run = s_.position_->session();
    if (auto refusal = step_travel_refusal(run, link_)) {
      s_.position_->start_refused();
      run.cancel();
      return refused(std::move(*refusal));
    }
    if (auto started = run.start(machine->state, machine->machine_position, stop_count(link_)); !started) {
      s_.position_->start_refused();
      return refused(started.error().text());
    }
    pump(run, link_);
    s_.position_->finish();
  }
  return position_json(*s_.position_);
}

std::optional<CommandAnswer> Station::handle_command(const vue::MachineCommand& command, link::Link& link,
                                                     vue::PendingConfirmations& confirmations) {
  Commands commands(*this, link, confirmations);
  if (auto busy = commands.refusal_while_probing(command)) return busy;
  return std::visit(commands, command.command);
}

}  // namespace vemro::station
