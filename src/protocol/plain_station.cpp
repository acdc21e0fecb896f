/*
 * Stands in for a station that handles no commands itself: the station's commands are refused as
 * not available, while ordinary jobs can still start. A job passes the spindle check and the
 * resume refusal, then its confirmation is taken and start_on_link hands it to the link.
 * command_station chooses between the station's own handling and this fallback, which it builds in
 * storage that the caller owns.
 */
#include "protocol/plain_station.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "gcode/gcode_lines.hpp"
#include "i18n/text.hpp"
#include "link/link.hpp"
#include "protocol/check_answers.hpp"
#include "protocol/confirmations.hpp"

namespace vemro::vue {

namespace {

// Every command that the station answers, settings_plan aside.
template <class C>
constexpr bool kStationCommand =
    kOneOf<C, cmd::ProbePrepare, cmd::ProbeNext, cmd::ProbeAll, cmd::ProbeCancel, cmd::ProbeClear, cmd::ProbeProblems,
           cmd::SettingsRows, cmd::SettingsRead, cmd::SettingsWrite, cmd::SettingsForget, cmd::SettingsText,
           cmd::ResetController, cmd::GoToPosition, cmd::MacroCheck, cmd::RunMacro, cmd::SdList, cmd::SdRun,
           cmd::ResumePlan, cmd::ForgetInterrupted, cmd::UpdateProfile, cmd::SetProjectZones, cmd::KeepOutCheck,
           cmd::GoTo, cmd::CenterFinder, cmd::ToolLengthMeasure, cmd::ToolTableSet, cmd::ToolTableMeasure,
           cmd::GridPrepare, cmd::GridStart, cmd::GridCancel, cmd::GridClear, cmd::GridProblems, cmd::PositionReference,
           cmd::PositionCheck, cmd::PositionStart, cmd::PositionCancel, cmd::PositionClear, cmd::Calibrate>;

}  // namespace

bool is_station_command(const MachineCommand& command) {
  return std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // A settings plan depends on its source: one made from values or text is the station's,
        // one made from a backup is not, so handle_command gives no answer for it.
        if constexpr (std::is_same_v<C, cmd::SettingsPlan>) {
          return !std::holds_alternative<SettingsPlanBackup>(c.source);
        } else {
          return kStationCommand<C>;
        }
      },
      command.command);
}

std::string not_available_text(std::string_view action) {
  return i18n::format("{} : indisponible dans cette version", "{}: not available in this build", action);
}

std::string spindle_in_frame_text() {
  return i18n::text_string(
      "ce G-code démarre la broche : un cadrage ou un essai à blanc ne doit jamais la faire "
      "tourner",
      "this G-code starts the spindle: a frame or a dry run must never turn it on");
}

// Judges each line by itself, up to the first that starts the spindle. CR and LF each end a line,
// so "G0\r\nM3" is read as "G0", an empty line and "M3"; a last line without an ending is still
// checked.
bool gcode_starts_spindle(std::string_view gcode) {
  while (!gcode.empty()) {
    const std::size_t end = gcode.find_first_of("\r\n");
    if (gcode::line_starts_spindle(gcode.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    gcode.remove_prefix(end + 1);
  }
  return false;
}

std::optional<CommandAnswer> PlainCommandStation::handle_command(const MachineCommand& command, link::Link&,
                                                                 PendingConfirmations&) {
  // No value means that the command is not the station's; a refusal is an answer to one that is.
  if (!is_station_command(command)) return std::nullopt;
  return std::unexpected(not_available_text(command.action_name()));
}

CommandAnswer PlainCommandStation::start_job(const StartJobRequest& request, link::Link& link,
                                             PendingConfirmations& confirmations, JobTiming timing,
                                             link::StartCheck checked) {
  if (request.kind != JobKind::job && gcode_starts_spindle(request.gcode)) {
    // This return comes before take, so the confirmation has to be removed here or it would stay
    // pending. The resume refusal below does the same.
    confirmations.remove(request.confirmation);
    return std::unexpected(spindle_in_frame_text());
  }
  if (request.resume) {
    confirmations.remove(request.confirmation);
    return std::unexpected(not_available_text("start_job (resume)"));
  }
  // Taken only once the request has passed both refusals; the link needs its token and action to
  // start the job.
  auto taken = confirmations.take(request.confirmation);
  if (!taken) return std::unexpected(std::move(taken.error()));
  auto started = start_on_link(request, link, *taken, std::move(timing), std::move(checked));
  if (!started) return std::unexpected(std::move(started.error()));
  return job_stops_json(started->report);
}

std::expected<link::JobStarted, std::string> start_on_link(const StartJobRequest& request, link::Link& link,
                                                           const TakenConfirmation& taken, JobTiming timing,
                                                           link::StartCheck checked,
                                                           std::optional<std::uint64_t> journal_job) {
  // The tools are moved out of timing, which must not be read for them afterwards.
  auto started = link.start_job(
      vemro::link::JobStartRequest{
          .file = request.file,
          .gcode = request.gcode,
          .token = taken.token,
          .presented = taken.action,
          .check = {},
          .estimate_s = timing.estimate_s,
          .tools = std::move(timing.tools),
          .journal_job = journal_job,
      },
      std::move(checked));
  if (!started) return std::unexpected(std::move(started.error()).into_text());
  return std::move(*started);
}

CommandAnswer PlainCommandStation::plan_settings_write(link::Link&, SettingValues, bool) {
  return std::unexpected(not_available_text("settings_plan"));
}

// The result refers either to the station or to the object inside plain, so both must outlive its
// use. Another call that falls back on the same optional destroys the earlier object and leaves
// references to it dangling.
CommandStation& command_station(link::Station& station, std::optional<PlainCommandStation>& plain) {
  if (auto* commands = dynamic_cast<CommandStation*>(&station)) return *commands;
  return plain.emplace(station);
}

}  // namespace vemro::vue
