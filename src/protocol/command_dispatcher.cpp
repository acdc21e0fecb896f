#include "protocol/command_dispatcher.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "gcode/blank.hpp"
#include "i18n/text.hpp"
#include "link/link.hpp"
#include "machine/commands_screen.hpp"
#include "machine/line_sender.hpp"
#include "protocol/check_answers.hpp"
#include "protocol/job_start.hpp"
#include "protocol/link_entry_points.hpp"
#include "protocol/station_lock.hpp"
#include "records/settings_backup.hpp"
#include "usage/counter_store.hpp"
#include "usage/journal_file.hpp"
#include "usage/report_json.hpp"

namespace vemro::vue {

namespace {

using Value = nlohmann::json;
using LinkAnswer = std::expected<void, link::LinkError>;

std::unexpected<std::string> failed(link::LinkError error) { return std::unexpected(std::move(error).into_text()); }

// A dry run's report; it reads no station state and sends nothing.
CommandAnswer preflight_answer(link::Link& link, cmd::Preflight& c) {
  auto report = link.preflight(c.gcode, std::move(c.options));
  if (!report) return failed(std::move(report.error()));
  return preflight::write_reply(*report);
}

// Null when the operation was accepted.
CommandAnswer done(LinkAnswer answer) {
  if (!answer) return failed(std::move(answer.error()));
  return Value(nullptr);
}

std::string unknown_command_text() {
  return i18n::text_string("ordre de la machine inconnu : ?", "unknown machine command: ?");
}

std::string no_data_folder_text() {
  return std::string(
      i18n::text("compteur indisponible : pas de dossier de données", "counter unavailable: no data folder"));
}

// The checks whose cost grows with a job or a zone, made before the
// station is taken (see run_held_command).
struct ChecksAhead {
  std::optional<link::StartCheck> start;
  std::optional<link::ResumeCheck> resume;
};

// The rows of the dispatcher's own commands. The command is consumed: a
// large text (a job's G-code) is handed on rather than copied.
class Dispatch {
 public:
  Dispatch(link::Link& link, LinkRecords& records, CommandStation& station, ChecksAhead& ahead)
      : link_(link), records_(records), station_(station), ahead_(ahead) {}

  CommandAnswer operator()(cmd::Command& c) { return done(link_.send_command(std::move(c.line))); }
  CommandAnswer operator()(cmd::CommandConfirmed& c) {
    return with_number(c.confirmation, [&](const TakenConfirmation& taken) {
      return link_.send_command_confirmed(std::move(c.line), taken.token, taken.action);
    });
  }
  CommandAnswer operator()(cmd::NeedsConfirmation& c) { return Value(needs_confirmation(c.line)); }
  CommandAnswer operator()(cmd::Jog& c) { return done(link_.jog_step({c.dx, c.dy, c.dz, c.feed})); }
  CommandAnswer operator()(cmd::JogContinuous& c) { return done(link_.jog_continuous(c.axis, c.positive, c.feed)); }
  CommandAnswer operator()(cmd::JogHeartbeat&) {
    link_.jog_heartbeat();
    return Value(nullptr);
  }
  CommandAnswer operator()(cmd::JogCancel&) { return done(link_.cancel_jog()); }
  CommandAnswer operator()(cmd::Home&) { return done(link_.home()); }
  CommandAnswer operator()(cmd::HomeAxis& c) { return done(link_.home_axis(c.axis)); }
  CommandAnswer operator()(cmd::Unlock&) { return done(link_.reset_and_unlock()); }
  CommandAnswer operator()(cmd::SoftReset&) { return done(link_.soft_reset()); }
  CommandAnswer operator()(cmd::Zero& c) {
    return done(link_.set_work_zero(c.x, c.y, c.z, machine::kActiveWorkSystem));
  }
  CommandAnswer operator()(cmd::ProbeZ& c);
  CommandAnswer operator()(cmd::SpindleOn& c) {
    return with_number(c.confirmation, [&](const TakenConfirmation& taken) {
      return link_.spindle_on(c.rpm, c.direction, taken.token, taken.action);
    });
  }
  CommandAnswer operator()(cmd::SpindleOff&) { return done(link_.spindle_coolant_off()); }
  CommandAnswer operator()(cmd::Coolant& c) { return done(link_.toggle_coolant(c.mist ? 1 : 0)); }
  CommandAnswer operator()(cmd::Vacuum& c) { return done(link_.vacuum(c.on)); }
  CommandAnswer operator()(cmd::Override& c) { return done(link_.override_step(c.step)); }
  CommandAnswer operator()(cmd::Pause& c) { return done(link_.pause_job(c.mode)); }
  CommandAnswer operator()(cmd::Resume& c) {
    return with_number(c.confirmation, [&](const TakenConfirmation& taken) {
      return link_.resume_job(taken.token, taken.action,
                              ahead_.resume ? std::move(*ahead_.resume) : link_.check_resume());
    });
  }
  CommandAnswer operator()(cmd::AbortJob&) { return done(link_.abort_job()); }
  CommandAnswer operator()(cmd::AnswerMessage& c) { return done(link_.answer_message_box(c.seq, c.cancel)); }
  CommandAnswer operator()(cmd::TransferMode& c) { return done(link_.set_synchronous_sending(c.synchronous)); }
  CommandAnswer operator()(cmd::Verbose& c) { return done(link_.set_verbose(c.on)); }
  CommandAnswer operator()(cmd::VirtualSpeed& c);
  CommandAnswer operator()(cmd::Ask& c);
  CommandAnswer operator()(cmd::Forget& c) {
    std::lock_guard lock(records_.confirmations_mutex);
    records_.confirmations.remove(c.confirmation);
    return Value(nullptr);
  }
  CommandAnswer operator()(cmd::Preflight& c) { return preflight_answer(link_, c); }
  CommandAnswer operator()(cmd::StartJob& c);
  CommandAnswer operator()(cmd::Trace& c);
  CommandAnswer operator()(cmd::SettingsBackups&);
  CommandAnswer operator()(cmd::SettingsPlan& c);
  CommandAnswer operator()(cmd::UsageRead&) { return usage_report(); }
  CommandAnswer operator()(cmd::UsageApply& c);

  // The station's commands, when the station declined them.
  template <class C>
  CommandAnswer operator()(C&) {
    return std::unexpected(unknown_command_text());
  }

 private:
  // Runs `operation` with the number's token. A refused take sends
  // nothing; a granted one is used up once the machine has taken the
  // token, whatever it then answers. A refusal that comes before (the
  // machine not idle, a resume while the hold still slows the machine
  // down) leaves the driver's token unused, and the number is given back,
  // to send again.
  template <class Operation>
  CommandAnswer with_number(std::uint64_t number, Operation operation) {
    std::optional<PendingConfirmation> entry;
    std::expected<TakenConfirmation, std::string> taken;
    {
      std::lock_guard lock(records_.confirmations_mutex);
      entry = records_.confirmations.find(number);
      taken = records_.confirmations.take(number);
    }
    if (!taken) return std::unexpected(std::move(taken.error()));
    LinkAnswer answer = operation(*taken);
    if (!answer && entry && link_.confirmation_unused(taken->token).value_or(false)) {
      std::lock_guard lock(records_.confirmations_mutex);
      records_.confirmations.give_back(std::move(*entry));
    }
    return done(std::move(answer));
  }

  CommandAnswer usage_report();
  // A console line for what the usage files' reading set aside or skipped.
  void tell(const std::optional<std::string>& notice) {
    if (notice) link_.push_notice(machine::kNoticeWarning, *notice);
  }
  // The same for a file of the state folder, which the clients are also
  // told of as an event.
  void tell_state_file(const std::optional<std::string>& notice, const std::filesystem::path& file) {
    if (!notice) return;
    link_.push_event(link::link_event::StateFile{file.string(), *notice});
    tell(notice);
  }

  link::Link& link_;
  LinkRecords& records_;
  CommandStation& station_;
  ChecksAhead& ahead_;
};

CommandAnswer Dispatch::operator()(cmd::ProbeZ& c) {
  machine::ProbeRequest request{c.slow_feed, c.travel, c.feed, c.backoff, c.thickness, c.retract, std::nullopt};
  if (!c.measure_only) {
    // The work zero goes to the system in force as the link reports it first.
    auto system = link_.active_work_system();
    if (!system) return failed(std::move(system.error()));
    request.zero_work_system = *system;
  }
  return done(link_.probe_z(request));
}

CommandAnswer Dispatch::operator()(cmd::VirtualSpeed& c) {
  // Without a simulated machine nothing changes.
  const auto& machine = link_.simulated_machine();
  if (!machine) return Value(nullptr);
  const double factor = std::isfinite(c.speed) ? std::max(c.speed, 0.0) : 0.0;
  if (auto set = machine->set_speed_factor(factor); !set) return std::unexpected(std::move(set.error()));
  return Value(nullptr);
}

CommandAnswer Dispatch::operator()(cmd::Ask& c) {
  auto prompt = link_.ask_confirmation(c.action);
  if (!prompt) return failed(std::move(prompt.error()));
  std::lock_guard lock(records_.confirmations_mutex);
  return records_.confirmations.ask(std::move(prompt->prompt), prompt->token, prompt->action);
}

CommandAnswer Dispatch::operator()(cmd::StartJob& c) {
  std::optional<double> speed;
  if (const auto& machine = link_.simulated_machine()) speed = machine->speed_factor();
  JobTiming timing = job_timing(c.request, speed);
  link::StartCheck checked =
      ahead_.start ? std::move(*ahead_.start) : link_.check_job_to_start(c.request.gcode, job_checks(c.request));
  // Held across the start, the wait for the session included: the station
  // takes the number only once the job's own checks have passed.
  std::lock_guard lock(records_.confirmations_mutex);
  return station_.start_job(c.request, link_, records_.confirmations, std::move(timing), std::move(checked));
}

CommandAnswer Dispatch::operator()(cmd::Trace& c) {
  // A real machine records nothing: {"next": 0, "segments": []}.
  const link::ToolpathTrace trace = link_.trace_since(c.from);
  return trace_json(trace.first, trace.segments, c.from);
}

CommandAnswer Dispatch::operator()(cmd::SettingsBackups&) {
  auto backups = station::SettingsBackup::list(link_.folders().settings);
  if (!backups) return std::unexpected(std::move(backups.error()));
  Value rows = Value::array();
  for (const station::SettingsBackup& backup : *backups) {
    const auto name = backup.file.filename();
    rows.push_back({{"id", name.empty() ? Value(nullptr) : Value(name.string())},
                    {"time_ms", backup.stamp},
                    {"count", backup.count},
                    {"original", backup.original},
                    {"damaged", backup.damage ? Value(*backup.damage) : Value(nullptr)}});
  }
  return rows;
}

CommandAnswer Dispatch::operator()(cmd::SettingsPlan& c) {
  const auto* source = std::get_if<SettingsPlanBackup>(&c.source);
  if (source == nullptr) return std::unexpected(unknown_command_text());
  auto backups = station::SettingsBackup::list(link_.folders().settings);
  if (!backups) return std::unexpected(std::move(backups.error()));
  const auto backup = std::ranges::find_if(
      *backups, [&](const station::SettingsBackup& b) { return b.file.filename().string() == source->name; });
  if (backup == backups->end()) return std::unexpected(station::SettingsBackup::not_found_message());
  auto settings = station::SettingsBackup::read_settings(backup->file);
  if (!settings) return std::unexpected(station::SettingsBackup::unreadable_message(settings.error().text));
  return station_.plan_settings_write(link_, std::move(*settings), c.vendor);
}

CommandAnswer Dispatch::usage_report() {
  const data_folder::MachineFolders& folders = link_.folders();
  auto report =
      usage::read_report({folders.counters_file, folders.journal, link_.profile().name, link_.virtual_machine()});
  if (!report) return std::unexpected(std::move(report.error()));
  tell_state_file(report->notice, folders.counters_file.value_or(std::filesystem::path()));
  tell_state_file(report->journal_notice,
                  folders.journal ? *folders.journal / usage::kJournalFileName : std::filesystem::path());
  return std::move(report->report);
}

CommandAnswer Dispatch::operator()(cmd::UsageApply& c) {
  const auto& file = link_.folders().counters_file;
  if (!file) return std::unexpected(no_data_folder_text());
  auto applied = usage::apply_and_save(*file, c.action);
  if (!applied) return std::unexpected(std::move(applied.error()));
  tell_state_file(applied->notice, *file);
  return usage_report();
}

// The marks of an accepted command in the link's incident record, which
// explain the alarms and errors that follow.
void mark(IncidentTracker& tracker, const MachineCommandVariant& command, std::uint64_t now_ms) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Jog> || std::is_same_v<C, cmd::JogContinuous> ||
                      std::is_same_v<C, cmd::GoTo>) {
          tracker.last_motion_ms = now_ms;
        } else if constexpr (std::is_same_v<C, cmd::Home> || std::is_same_v<C, cmd::HomeAxis>) {
          tracker.homing_requested = true;
          tracker.homing_seen = false;
        } else if constexpr (std::is_same_v<C, cmd::SoftReset>) {
          tracker.homing_requested = false;
          tracker.probe_contacts_expected = 0;
        } else if constexpr (std::is_same_v<C, cmd::ProbeZ>) {
          tracker.probe_contacts_expected = c.slow_feed ? 2 : 1;
        } else if constexpr (std::is_same_v<C, cmd::ToolLengthMeasure> || std::is_same_v<C, cmd::ToolTableMeasure>) {
          tracker.probe_contacts_expected = 2;
        }
      },
      command);
}

// A jog asked while a jog stop is on its way, or asked before one (or
// before a STOP) and run after it, would move the machine after the one
// who stopped it was told it had stopped: a pendant that repeats steps
// while its key is held sends a last one as the key is released. From its
// arrival to its answer, a jog stop makes such jogs refused; the driver
// refuses them on its own once the cancel has reached it, until the
// machine is seen at rest.
class JogStops {
 public:
  // A jog line typed at the console.
  static bool is_console_jog(const MachineCommand& command) {
    const auto* line = std::get_if<cmd::Command>(&command.command);
    return line && machine::is_jog_line(gcode::trim_blanks(line->line));
  }

  JogStops(link::Link& link, LinkRecords& records, const MachineCommand& command)
      : link_(link),
        records_(records),
        stops_jogs_(command.is<cmd::JogCancel>() || command.is<cmd::Pause>()),
        jogs_(command.is<cmd::Jog>() || command.is<cmd::JogContinuous>() || is_console_jog(command)) {
    if (stops_jogs_) {
      records_.jog_stops_open.fetch_add(1);
      records_.jog_stops_asked.fetch_add(1);
    }
    asked_ = asked();
    refused_ = jogs_ && records_.jog_stops_open.load() > 0;
  }
  ~JogStops() {
    if (stops_jogs_) records_.jog_stops_open.fetch_sub(1);
  }
  JogStops(const JogStops&) = delete;
  JogStops& operator=(const JogStops&) = delete;

  // Whether this command is a jog that may not go; asked again once it
  // holds the station, just before it runs.
  bool refuse_jog() {
    refused_ = refused_ || (jogs_ && asked() != asked_);
    return refused_;
  }

 private:
  std::uint64_t asked() const { return records_.jog_stops_asked.load() + link_.stops_requested(); }

  link::Link& link_;
  LinkRecords& records_;
  const bool stops_jogs_;
  const bool jogs_;
  std::uint64_t asked_ = 0;
  bool refused_ = false;
};

// A job's start writes what must be on the disk before its job may go (a
// real job's record, in place of the interrupted job's) after its check and
// before its hand-over, with the station let go: with a large job that
// takes seconds, through which the state refresh and other devices'
// commands go on. The caller holds the record files until the start is
// over (see link::RecordFiles).
void write_start_record(link::Link& link, LinkRecords& records, const StartJobRequest& request,
                        const link::StartCheck& checked, link::RecordFiles& files) {
  {
    StationLock station(link);
    station.catch_up_stops();
    {
      std::lock_guard lock(records.confirmations_mutex);
      station->prepare_start(request, link, records.confirmations, checked);
    }
    link.sync_interrupted_job_files(station.guard());
  }
  files.write();
}

std::unexpected<std::string> jog_refused() {
  return std::unexpected(machine::CommandError(machine::CommandError::JogCancelUnderWay).text());
}

}  // namespace

bool needs_confirmation(std::string_view line) {
  return driver::commands::console_confirmation(gcode::trim_blanks(line)).has_value();
}

CommandAnswer run_command(link::Link& link, MachineCommand command) { return run_held_command(link, command); }

CommandAnswer run_held_command(link::Link& link, MachineCommand& command) {
  if (command.is<cmd::EmergencyStop>()) {
    auto stopped = emergency_stop(link);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return Value(nullptr);
  }
  // Work whose cost grows with a job or a zone runs before the station is
  // taken, so that neither the state refresh nor another device's command
  // waits behind it; what it leads to is handed over with the station held
  // and checked again there (the driver refuses a start or a resume whose
  // check no longer holds; a STOP since cancels it).
  if (auto* preflight = std::get_if<cmd::Preflight>(&command.command)) return preflight_answer(link, *preflight);
  if (auto* keep_out = std::get_if<cmd::KeepOutCheck>(&command.command)) {
    auto refusal = link.check_raw_lines(keep_out->lines);
    keep_out->checked = refusal ? decltype(keep_out->checked)::value_type(std::move(*refusal))
                                : std::unexpected(std::move(refusal.error()).into_text());
  }
  LinkRecords& records = records_of(link);
  ChecksAhead ahead;
  std::optional<link::RecordFiles> record_files;
  if (const auto* start = std::get_if<cmd::StartJob>(&command.command)) {
    ahead.start = link.check_job_to_start(start->request.gcode, job_checks(start->request));
    record_files.emplace(link);
    write_start_record(link, records, start->request, *ahead.start, *record_files);
  }
  if (command.is<cmd::Resume>()) ahead.resume = link.check_resume();
  JogStops jog_stops(link, records, command);
  if (jog_stops.refuse_jog()) return jog_refused();
  CommandAnswer answer;
  // The command runs and queues its lines with the station held, in turn
  // with the others; the wait for its first line to go (up to 5 s behind
  // others' lines) holds nothing that another device's stop, cancel or
  // spindle off, or the state refresh, would need.
  link::LineWaits lines(link);
  {
    StationLock station(link);
    station.catch_up_stops();
    if (jog_stops.refuse_jog()) return jog_refused();
    std::optional<CommandAnswer> offered;
    {
      std::lock_guard lock(records.confirmations_mutex);
      offered = station->handle_command(command, link, records.confirmations);
    }
    answer = offered ? std::move(*offered) : std::visit(Dispatch(link, records, *station, ahead), command.command);
    // A STOP that came while the command ran.
    station.catch_up_stops();
    if (answer) station->after_command(command, link);
    link.sync_interrupted_job_files(station.guard());
  }
  if (record_files) record_files->write();
  if (auto gone = lines.wait(); !gone && answer) answer = failed(std::move(gone.error()));
  if (answer) {
    std::lock_guard lock(records.tracker_mutex);
    mark(records.tracker, command.command, link.now_ms());
  }
  return answer;
}

}  // namespace vemro::vue
