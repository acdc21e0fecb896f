#include "station/station.hpp"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "i18n/text.hpp"
#include "link/link.hpp"
#include "link/link_options.hpp"
#include "protocol/check_answers.hpp"
#include "protocol/confirmations.hpp"
#include "protocol/link_records.hpp"
#include "protocol/plain_station.hpp"
#include "usage/journal_entry.hpp"
#include "usage/timestamp.hpp"

namespace vemro::station {

namespace {

// The runs' view of an event; none for one they do not follow.
std::optional<probe::RunEvent> run_event_of(const machine::MachineEvent& event) {
  namespace ev = machine::event;
  if (const auto* report = std::get_if<ev::ProbeResult>(&event)) {
    return probe::run_event::ProbeReport{report->position, report->success};
  }
  if (std::holds_alternative<ev::ControllerGreeted>(event)) return probe::run_event::ControllerReset{};
  if (const auto* alarm = std::get_if<ev::Alarm>(&event)) return probe::run_event::Alarm{alarm->code, alarm->text};
  if (const auto* error = std::get_if<ev::Error>(&event)) return probe::run_event::Error{error->code, error->text};
  return std::nullopt;
}

std::string position_lost_text() {
  return std::string(
      i18n::text("position perdue : faites d'abord la prise d'origine (le zéro pièce est gardé par le contrôleur)",
                 "position lost: home the machine first (the work zero is kept by the controller)"));
}

std::vector<ToolDiameter> record_tools(const std::vector<vue::JobToolEntry>& tools) {
  std::vector<ToolDiameter> kept;
  for (const auto& tool : tools) {
    kept.push_back({tool.number, tool.name, tool.diameter, tool.cut_time, tool.cut_length});
  }
  return kept;
}

std::optional<JobHeights> record_heights(const std::optional<vue::JobHeights>& heights) {
  if (!heights) return std::nullopt;
  return JobHeights{heights->safe_z, heights->material_top, heights->plunge_feed};
}

}  // namespace

Station::Station(const profiles::DeviceProfile& profile) { apply_profile(profile); }

link::StationFactory Station::factory() {
  return [](const profiles::DeviceProfile& profile) { return std::make_unique<Station>(profile); };
}

void Station::apply_profile(const profiles::DeviceProfile& profile) {
  audit_facts_ = link::LinkOptions::from_profile(profile).audit_facts();
  tool_setter_ = profile.tool_setter;
  machine_name_ = profile.name;
  negative_space_ = profile.negative_machine_space;
}

std::optional<std::string> Station::check_position_known(link::Link& link) const {
  if (!settings_ready_) return settings_not_read_text();
  auto homing = link.homing_enabled();
  if (!homing) return std::move(homing.error()).into_text();
  if (homing->homing_enabled && !homing->homed) return position_lost_text();
  return std::nullopt;
}

void Station::prepare_start(const vue::StartJobRequest& request, link::Link& link,
                            const vue::PendingConfirmations& confirmations, const link::StartCheck& checked) {
  prepared_.reset();
  // A start that is refused before its job goes to the link writes nothing.
  if (request.kind != vue::JobKind::job || records_.running() || !confirmations.find(request.confirmation) ||
      link::start_check_refuses(checked)) {
    return;
  }
  if (request.resume && check_position_known(link)) return;
  prepared_ = record_of(request, link);
  queue_record(*prepared_);
}

vue::CommandAnswer Station::start_job(const vue::StartJobRequest& request, link::Link& link,
                                      vue::PendingConfirmations& confirmations, vue::JobTiming timing,
                                      link::StartCheck checked) {
  // The record that prepare_start queued for this start, on the disk since.
  std::optional<InterruptedJob> job = std::exchange(prepared_, std::nullopt);
  const bool queued = job.has_value();
  const auto refuse = [&](std::string text) -> vue::CommandAnswer {
    if (queued) records_.abandon_start(true);
    return std::unexpected(std::move(text));
  };
  if (request.kind != vue::JobKind::job && vue::gcode_starts_spindle(request.gcode)) {
    confirmations.remove(request.confirmation);
    return refuse(vue::spindle_in_frame_text());
  }
  if (request.resume) {
    if (auto refused = check_position_known(link)) {
      confirmations.remove(request.confirmation);
      return refuse(std::move(*refused));
    }
  }
  auto taken = confirmations.take(request.confirmation);
  if (!taken) return refuse(std::move(taken.error()));
  // A job its check refuses goes no further than the link, which tells
  // why: it has no record to write.
  if (request.kind == vue::JobKind::job && !link::start_check_refuses(checked)) {
    if (!job) job = record_of(request, link);
    if (auto refused = prepare_record(*job, queued, link)) return std::unexpected(std::move(*refused));
  }
  // The dry run, keep-out zones included, ran with the machine as it stood
  // just before this command took the station, and the driver refuses the
  // job if that has changed: a job queued while no machine was there is
  // checked for the first time.
  auto started = vue::start_on_link(request, link, *taken, std::move(timing), std::move(checked),
                                    job ? job->journal_job : std::nullopt);
  if (!started) {
    if (job) records_.abandon_start(true);
    return std::unexpected(std::move(started.error()));
  }
  if (job) {
    job->total = started->report.lines;
    job->journal_job = started->journal_job;
    records_.start(std::move(*job), now_ms_);
  }
  return vue::job_stops_json(started->report);
}

InterruptedJob Station::record_of(const vue::StartJobRequest& request, link::Link& link) const {
  InterruptedJob job;
  job.heights = record_heights(request.heights);
  job.file = request.file;
  job.gcode = request.gcode;
  job.tools = record_tools(request.tools);
  job.executed = request.executed;
  // Until the link tells the count of lines it loaded.
  job.total = count_lines(job.gcode);
  job.duration_s = 0;
  if (auto stream = link.stream_settings()) {
    job.margin = stream->planner_blocks;
    job.tool_changes = stream->tool_changes;
    job.optional_stops = stream->optional_stops;
  }
  return job;
}

void Station::queue_record(InterruptedJob& job) {
  // The journal numbers the job by the time of its start, as it would.
  job.journal_job = usage::now_unix_ms();
  records_.prepare_start(job);
}

std::optional<std::string> Station::prepare_record(InterruptedJob& job, bool queued, link::Link& link) {
  if (records_.running()) return std::nullopt;
  if (!queued) queue_record(job);
  const auto unwritten = link.sync_interrupted_job_files(records_);
  if (!unwritten) return std::nullopt;
  if (!unwritten->earlier_record_left) {
    // Started without its record, the job would not be offered for resume
    // by a hub stopped while it runs, which its start promises. What of
    // its files went is taken back, the earlier record put back.
    records_.abandon_start(true);
    return i18n::format(
        "job non démarré : son enregistrement ne peut pas être écrit ({}) et il ne serait pas proposé à la reprise "
        "si Vemro s'arrêtait pendant le job",
        "job not started: its record cannot be written ({}) and it would not be offered for resume if Vemro "
        "stopped during the job",
        unwritten->error.text);
  }
  const platform::IoError* const left = &unwritten->error;
  records_.abandon_start(false);
  // Started on top of it, the job would leave that record to be offered
  // for resume after it, as if nothing had run since.
  if (const auto& earlier = records_.interrupted()) {
    return i18n::format(
        "job non démarré : l'enregistrement du job interrompu « {} » ne peut pas être effacé ({}) et serait proposé "
        "à la reprise après celui-ci",
        "job not started: the record of the interrupted job \u201c{}\u201d cannot be removed ({}) and would be "
        "offered for resume after this one",
        earlier->file, left->text);
  }
  return i18n::format(
      "job non démarré : l'enregistrement d'un job interrompu ne peut pas être effacé ({}) et serait proposé à la "
      "reprise après celui-ci",
      "job not started: the record of an interrupted job cannot be removed ({}) and would be offered for resume "
      "after this one",
      left->text);
}

vue::CommandAnswer Station::plan_settings_write(link::Link& link, vue::SettingValues settings, bool vendor) {
  auto controller = link.settings_with_descriptions();
  if (!controller) return std::unexpected(std::move(controller.error()).into_text());
  return plans_.plan(*controller, settings, vendor);
}

bool Station::relative_owed() const {
  return relative_ || (probe_ && probe_->relative()) || (position_ && position_->session().relative());
}

void Station::drop_probe() {
  if (probe_ && probe_->relative()) relative_ = true;
  probe_.reset();
}

void Station::drop_position() {
  if (position_ && position_->session().relative()) relative_ = true;
  position_.reset();
}

void Station::after_command(const vue::MachineCommand& command, link::Link& link) {
  if (command.is<vue::cmd::Home>() || command.is<vue::cmd::HomeAxis>() || command.is<vue::cmd::Unlock>()) {
    // Right behind the homing's lines, before any other command's; answered
    // once queued, as the homing's own answer waits for its first line.
    if (!relative_owed() || !link.send_owed_line("G90")) return;
    relative_ = false;
    if (probe_) probe_->clear_relative();
    if (position_) position_->session().clear_relative();
  } else if (command.is<vue::cmd::SoftReset>()) {
    if (probe_) probe_->cancel();
    if (grid_) grid_->stop();
    if (position_) position_->session().cancel();
    record_reason(usage::EndReason::reset().detail);
  } else if (command.is<vue::cmd::AbortJob>()) {
    record_reason(usage::EndReason::stopped().detail);
  }
}

void Station::cancel_on_stop() {
  if (probe_) probe_->cancel();
  if (grid_) grid_->stop();
  if (position_) position_->session().cancel();
  record_reason(usage::EndReason::emergency_stop().detail);
}

bool Station::busy() const {
  const auto running = [](probe::ProbePhase phase) { return phase == probe::ProbePhase::Running; };
  // A run of every step is busy between two steps too: its next step starts
  // by itself once the machine is idle.
  if (probe_ && (running(probe_->phase()) || probe_->wants_next_step())) return true;
  if (grid_ && running(grid_->phase())) return true;
  if (!position_ || !position_->started()) return false;
  const probe::ProbePhase phase = position_->session().phase();
  return phase == probe::ProbePhase::Ready || running(phase);
}

void Station::feed_runs(const probe::RunEvent& event) {
  if (probe_) probe_->on_event(event);
  if (grid_) grid_->on_event(event);
  if (position_) {
    position_->session().on_event(event);
    position_->finish();
  }
}

void Station::on_machine_update(const vue::LinkStatus& copy, link::Link& link, vue::StationClock clock) {
  now_ms_ = std::max(now_ms_, clock.now_ms);
  utc_ms_ = clock.utc_ms;
  ++ticks_;
  bool completed = false;
  bool settings_read = false;
  const WaitingRuns waiting = waiting_runs();
  for (const link::LinkEvent& event : copy.events) {
    std::optional<probe::RunEvent> run_event;
    if (const auto* lost = std::get_if<link::link_event::LinkLost>(&event)) {
      record_reason(usage::EndReason::link_lost(lost->text).detail);
      run_event = probe::run_event::ConnectionLost{};
    } else if (std::holds_alternative<link::link_event::Closed>(event)) {
      run_event = probe::run_event::ConnectionLost{};
    } else if (const auto* wrapped = std::get_if<link::link_event::Machine>(&event)) {
      const machine::MachineEvent& machine_event = wrapped->event;
      namespace ev = machine::event;
      if (const auto* greeted = std::get_if<ev::ControllerGreeted>(&machine_event)) {
        relative_ = false;
        if (greeted->restart_warning) record_reason(usage::EndReason::board_restarted().detail);
      } else if (const auto* alarm = std::get_if<ev::Alarm>(&machine_event)) {
        record_reason(usage::EndReason::alarm(alarm->code, alarm->text).detail);
      } else if (const auto* error = std::get_if<ev::Error>(&machine_event)) {
        if (error->job_line)
          record_reason(usage::EndReason::error(error->code, error->source_line, error->text).detail);
        if (error->board_abandoned_job) record_reason(usage::EndReason::board_abandoned(error->text).detail);
      } else if (const auto* ended = std::get_if<ev::JobEnded>(&machine_event)) {
        completed = ended->completed;
      } else if (std::holds_alternative<ev::SettingsRead>(machine_event)) {
        settings_read = true;
      }
      run_event = run_event_of(machine_event);
    }
    if (run_event) feed_runs(*run_event);
  }
  advance_runs(link, waiting);

  if (!facts_ || ticks_ % 20 == 0 || !copy.events.empty()) refresh_facts(link);
  records_.update(copy.job_file.has_value(), {copy.acked, copy.journal_job, copy.elapsed_s}, completed, now_ms_);
  if (settings_read) {
    settings_ready_ = true;
    ++settings_revision_;
    refresh_settings_findings(link);
  }
}

void Station::refresh_facts(link::Link& link) {
  auto facts = link.card_and_homing_facts();
  if (!facts) return;
  // FluidNC tells where it puts its axes after its settings: the findings
  // that compare the profile with it are made again once it has.
  const bool space_told = facts->space && (!facts_ || facts_->space != facts->space);
  facts_ = std::move(*facts);
  if (space_told && settings_ready_) refresh_settings_findings(link);
}

void Station::refresh_settings_findings(link::Link& link) {
  auto settings = link.controller_settings_for_checks();
  if (!settings || settings->empty()) return;
  if (auto facts = link.card_and_homing_facts()) facts_ = std::move(*facts);
  findings_ = machine::audit(*settings, audit_facts_, facts_ ? facts_->space : std::nullopt);
}

}  // namespace vemro::station
