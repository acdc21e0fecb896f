// The front: the owner's turn, and the views that read the parts.
#include "machine/machine.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include "checks/keepout_check.hpp"
#include "checks/preflight.hpp"
#include "i18n/text.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

// Numbers every Machine of the process, so that two machines never share
// confirmation tokens.
std::atomic<std::uint64_t> next_instance_number{1};

}  // namespace

// `this->options` is needed for the view and the bridge, because the parameter of the same name
// has already been moved from. Members are initialised in the order of their declaration, so
// `options` must stay declared ahead of `view`.
MachineCore::MachineCore(MachineOptions options, BridgeFactory make_bridge)
    : options(std::move(options)),
      make_bridge(std::move(make_bridge)),
      view(this->options.firmware_family),
      jobs(*this),
      probing(*this) {
  // An empty factory leaves the bridge null, and has_bridge() then gives false.
  if (this->make_bridge) bridge = this->make_bridge(this->options.firmware_family);
  // Relaxed order is enough: the number only has to be unique, and no other data is published
  // through the counter.
  instance_number = next_instance_number.fetch_add(1, std::memory_order_relaxed);
  confirmations.instance_number = instance_number;
}

Machine::Machine(MachineOptions options, BridgeFactory make_bridge)
    : core_(std::make_unique<MachineCore>(std::move(options), std::move(make_bridge))) {}

// Defined here, where MachineCore is a complete type, as the unique_ptr needs in order to delete
// it.
Machine::~Machine() = default;

void Machine::set_options(MachineOptions options) {
  MachineCore& core = *core_;
  // Compared before the new options are moved in, since afterwards both sides would no longer be
  // there to compare.
  const bool family_changed = options.firmware_family != core.options.firmware_family;
  core.options = std::move(options);
  // With the same family the bridge is kept, along with whatever it holds for the lines under way;
  // only a change of family replaces it.
  if (!family_changed) return;
  core.bridge = core.make_bridge ? core.make_bridge(core.options.firmware_family) : nullptr;
  core.view.follow_family(core.options.firmware_family);
  // The new translator's first greeting is no restart of the board.
  core.greeted_on_link = false;
}

void Machine::on_link_open(std::uint64_t now_ms, bool port_found_again) {
  // Set outright, whereas feed_bytes() and tick() only let the clock advance: a link that opens
  // may start from an earlier time.
  core_->clock = now_ms;
  core_->port_found_again = port_found_again;
  core_->watch.open(now_ms);
  core_->startup.due();
  core_->startup_lines_read = false;
  core_->startup_lines_refused = false;
  core_->greeted_on_link = false;
  core_->stop_on_its_way = false;
  // Asks for a status straight away. The watch has just counted a query at this same time, so its
  // first poll comes 200 ms later rather than doubling this one.
  core_->sender.push('?');
}

std::string Machine::flush_output() { return core_->flush(); }

void Machine::feed_bytes(std::string_view bytes, std::uint64_t now_ms) {
  // Keeps the clock from going back: bytes stamped 1000 that come after a tick at 1200 are handled
  // at 1200.
  core_->clock = std::max(core_->clock, now_ms);
  core_->receive(bytes);
}

std::uint64_t Machine::next_timer_ms() const { return core_->next_timer(); }

void Machine::tick(std::uint64_t now_ms) {
  core_->clock = std::max(core_->clock, now_ms);
  core_->tick();
}

// Leaves the list empty, so an event is handed over once. Notices work differently: reading them
// through notices_since() takes nothing out, and the caller keeps its own place.
std::vector<MachineEvent> Machine::take_events() { return std::exchange(core_->events, {}); }

const NoticeRing& Machine::notices() const { return core_->notices; }

std::pair<std::vector<Notice>, std::uint64_t> Machine::notices_since(std::uint64_t seen) const {
  return {core_->notices.since(seen), core_->notices.emitted()};
}

std::expected<void, std::string> Machine::check_line_for_zones(std::string_view line) {
  return core_->check_line_for_zones(line);
}

std::expected<ZoneCheckEnd, std::string> Machine::check_lines_for_zones(std::span<const std::string> lines) const {
  return core_->check_lines_for_zones(lines);
}

std::optional<std::string> Machine::travel_refusal(std::span<const std::string> lines) const {
  return core_->travel_refusal(lines);
}

std::optional<std::string> Machine::lines_zone_refusal(std::span<const std::string> lines) const {
  return core_->lines_zone_refusal(lines);
}

std::optional<LinesZoneBasis> Machine::lines_refusal_basis() const { return core_->lines_refusal_basis(); }

MachineSnapshot Machine::snapshot() const { return core_->snapshot(); }

// Changes a copy of the snapshot, so that the text is checked without the modal state and machine
// position of the moment, while the machine's own state stays as it was.
preflight::PreflightReport Machine::preflight_text(std::string_view text,
                                                   const preflight::JobCheckRequest& options) const {
  MachineSnapshot snap = core_->snapshot();
  snap.modal.reset();
  snap.machine_position.reset();
  return preflight::dry_run(text, snap, options);
}

// Fills the result in two stages. The offset, the reference height and the count of enabled zones
// are set in each case; the lists of zones and doubts are added only when there is a zone at all.
KeepOutStatus Machine::keep_out_status() const {
  KeepOutStatus status;
  const MachineSnapshot snap = core_->snapshot();
  const keepout::ZoneSettings zones = keepout::zone_settings(snap);
  const keepout::KeepOutFrame frame = keepout::position_frame_from_modal(snap);
  status.offset_known = frame.offset_known;
  status.reference_z = frame.work_offset[2];
  status.enabled = keepout::enabled_count(zones);
  if (!core_->has_any_zone()) return status;
  status.active = keepout::active_zones(zones);
  status.off = keepout::off_zone_labels(zones);
  // Uses a default request, so the doubts come from the machine's present state and not from the
  // options of a job. When no check is given, both lists stay empty.
  if (const auto check = keepout::check_job_from_modal(snap, preflight::JobCheckRequest{})) {
    status.doubts = check->pending_texts();
    status.unconfirmed = check->unconfirmed_labels();
  }
  return status;
}

std::uint64_t Machine::enabled_zone_count() const { return core_->enabled_zone_count(); }

const MachineOptions& Machine::options() const { return core_->options; }
std::optional<MachineSpace> Machine::machine_space() const { return core_->view.machine_space(); }

PositionContext Machine::position_context() const {
  PositionContext context = core_->view.position_context();
  // A feed hold on its way counts as the hold it will be, and a jog that has
  // gone as jogging until a report shows it over.
  const auto held = core_->hold();
  // The hold wins: the jog adjustment is applied only when hold() gives nothing.
  context.state = held ? *held : core_->with_jog_under_way(context.state);
  return context;
}
// Takes the reported state with the jog adjustment alone. A caller that must also count a feed
// hold on its way needs position_context() instead.
GrblState Machine::state_with_jog() const { return core_->with_jog_under_way(core_->view.state()); }
SingleAxisHoming Machine::single_axis_homing() const {
  return driver::commands::single_axis_homing(core_->homing_facts());
}
std::uint8_t Machine::work_system_index() const { return core_->view.work_system_index(); }

VacuumChannel Machine::vacuum_channel() const { return driver::commands::vacuum_channel(core_->options.vacuum_lines); }

// Prefers what the controller reports. When the vacuum lines use the mist or flood output, the
// state is read from the last status, so it also follows a change made by a program; for other
// lines there is no report to read, and the core's own record is used.
VacuumState Machine::vacuum_state() const {
  if (!core_->options.vacuum_lines) return VacuumState::NoCommand;
  const AccessoryState& accessories = core_->view.status().accessories;
  const auto state = [](bool on) { return on ? VacuumState::On : VacuumState::Off; };
  switch (vacuum_channel()) {
    case VacuumChannel::Mist: return state(accessories.mist);
    case VacuumChannel::Flood: return state(accessories.flood);
    case VacuumChannel::None: break;
  }
  // A value other than true, such as one not known yet, is shown as Off.
  return state(core_->vacuum_on == true);
}

double Machine::spindle_rpm_from_s(double s) const {
  return driver::commands::spindle_rpm_from_s(s, core_->options.spindle_scaling);
}

// Copies the entries, so the caller's list does not change when the controller's offsets are read
// again.
std::vector<std::pair<std::uint32_t, double>> Machine::tool_table() const {
  const auto& table = core_->view.offsets().tool_table;
  return {table.begin(), table.end()};
}

// This and the accessors below that return a reference give the view's live data, not a copy: the
// contents may change with the next bytes fed in, and the reference must not outlive the Machine.
// Copy what has to be kept across a turn.
const StatusReport& Machine::status() const { return core_->view.status(); }
const WorkOffsets& Machine::offsets() const { return core_->view.offsets(); }
const GrblSettings& Machine::settings() const { return core_->view.settings(); }
const std::map<std::uint32_t, SettingDescription>& Machine::setting_descriptions() const {
  return core_->view.setting_descriptions();
}
const std::optional<gcode::ModalState>& Machine::reported_modal() const { return core_->view.reported_modal(); }
const std::optional<gcode::ModalState>& Machine::expected_modal() const { return core_->view.expected_modal(); }
std::optional<gcode::ModalState> Machine::modal_state() const { return core_->view.modal_state(); }
const std::optional<std::string>& Machine::version() const { return core_->view.version(); }
ControllerKind Machine::controller_kind() const { return core_->view.kind(); }
const ExtensionFlags& Machine::capabilities() const { return core_->view.capabilities(); }
const std::vector<CardFile>& Machine::sd_files() const { return core_->view.sd_files(); }
const std::optional<MessageBox>& Machine::message_box() const { return core_->view.message_box(); }
const std::optional<Axes>& Machine::expected_position() const { return core_->view.expected_position(); }
std::optional<std::uint32_t> Machine::planner_blocks() const { return core_->view.planner_blocks(); }
bool Machine::homed() const { return core_->view.homed(); }
bool Machine::board_halted() const { return core_->view.board_halted(); }

bool Machine::stop_on_its_way() const { return core_->stop_on_its_way; }
bool Machine::position_lost() const { return core_->view.position_lost(); }
const std::array<bool, 3>& Machine::axis_homed() const { return core_->view.axis_homed(); }
const std::array<bool, 3>& Machine::work_zero_set() const { return core_->view.work_zero_set(); }
bool Machine::work_zero_known() const { return core_->view.work_zero_known(); }
bool Machine::reset_to_continue() const { return core_->view.reset_to_continue(); }
bool Machine::in_alarm() const { return core_->view.in_alarm(); }
bool Machine::controller_inches() const { return core_->view.inches(); }
bool Machine::controller_incremental() const { return core_->view.incremental(); }
bool Machine::controller_inverse_time() const { return core_->view.inverse_time(); }
bool Machine::offsets_changed() const { return core_->view.offsets_changed(); }
std::uint64_t Machine::lines_received() const { return core_->view.lines_received(); }
std::uint64_t Machine::lines_at_last_report() const { return core_->view.lines_at_last_report(); }
std::uint64_t Machine::lines_at_last_ack() const { return core_->view.lines_at_last_ack(); }

bool Machine::silent() const { return core_->watch.silent(); }
bool Machine::restarting() const { return core_->watch.restarting(); }
// Read from the lines in flight, not from the reported state: true from the moment the homing line
// is sent until its answer, or until an alarm marks it as failed.
bool Machine::homing() const { return core_->sender.homing_in_flight(); }
std::uint64_t Machine::rx_capacity() const { return core_->sender.capacity(); }
const std::deque<PendingCommand>& Machine::pending() const { return core_->sender.pending(); }
const std::deque<InFlightLine>& Machine::in_flight() const { return core_->sender.in_flight(); }

const std::optional<Job>& Machine::job() const { return core_->jobs.job(); }
const std::optional<ProbeCycle>& Machine::probe_cycle() const { return core_->probing.cycle(); }
bool Machine::probing_under_way() const { return core_->probing.busy(); }
const ToolSetterState& Machine::tool_setter() const { return core_->probing.setter(); }
const std::optional<std::uint32_t>& Machine::tool_in_spindle() const { return core_->tool_in_spindle; }
const Confirmations& Machine::confirmations() const { return core_->confirmations; }
std::uint64_t Machine::clock() const { return core_->clock; }

// Call it before queueing: lines_gone() and give_up_lines() later find the lines by this same
// number.
void Machine::set_ticket(std::uint64_t ticket) { core_->sender.set_ticket(ticket); }

// Has three outcomes: none means keep waiting, an empty success means the ticket waits behind no
// one, and an error carries the reason its lines were not sent. A ticket that queued nothing
// counts as a success.
std::optional<std::expected<void, std::string>> Machine::lines_gone(std::uint64_t ticket) {
  MachineCore& core = *core_;
  if (core.jog_cancel && core.jog_cancel->waited_for_by(ticket)) {
    // A jog cancel is finished when the machine has been seen stopped, not when its byte is
    // written. Once it has stopped, the checks below still run, so a recorded failure is not lost.
    if (!core.jog_cancel->stopped) return std::nullopt;
    core.forget_jog_cancel_ticket(ticket);
  }
  const auto reason = core.unsent_reasons.find(ticket);
  if (reason == core.unsent_reasons.end()) {
    if (core.sender.holds_back(ticket)) return std::nullopt;
    return std::expected<void, std::string>{};
  }
  // Moved out first, because erasing the entry destroys the text. The reason is therefore given
  // once.
  std::string text = std::move(reason->second);
  core.unsent_reasons.erase(reason);
  // Its caller is told that it failed: nothing more of it may go.
  (void)core.sender.drop_ticket(ticket);
  return std::unexpected(std::move(text));
}

// Ends a caller's wait that has lasted too long. The returned text is also shown as a warning; an
// empty one means that nothing of the ticket was left to give up.
std::string Machine::give_up_lines(std::uint64_t ticket) {
  MachineCore& core = *core_;
  if (core.jog_cancel && core.jog_cancel->waited_for_by(ticket)) {
    core.forget_jog_cancel_ticket(ticket);
    // Stays set only if the last report still shows a jog; in another state there is no movement
    // left to confirm.
    core.jog_cancel_unconfirmed = core.view.state().kind == GrblState::Jog;
    std::string reason = i18n::format(
        "annulation du déplacement non confirmée : la machine ne s'est pas montrée arrêtée en {} s ; utilisez ARRÊT "
        "si elle bouge encore",
        "jog cancel not confirmed: the machine was not seen stopped within {} s; use STOP if it still moves",
        kLineWaitLimitMs / 1000);
    core.notice(kNoticeWarning, reason);
    return reason;
  }
  // Units steps are dropped as well but not listed, so a ticket with nothing else waiting ends
  // quietly, without a warning.
  const std::vector<PendingCommand> dropped = core.sender.drop_ticket(ticket);
  // The caller gets its reason from here, so one recorded earlier must not remain for a later
  // lines_gone().
  core.unsent_reasons.erase(ticket);
  if (dropped.empty()) return {};
  std::string reason = i18n::format("ligne « {} » non envoyée : le contrôleur n'a pas pris les lignes d'avant en {} s",
                                    "line “{}” not sent: the controller did not take the lines before it within {} s",
                                    dropped.front().text, kLineWaitLimitMs / 1000);
  core.notice(kNoticeWarning, reason);
  return reason;
}

// Keeps the entry of `ticket` itself: with reasons for 3, 5 and 8, a call with 5 removes only that
// of 3. This needs a container ordered by ticket.
void Machine::forget_unsent_before(std::uint64_t ticket) {
  auto& reasons = core_->unsent_reasons;
  reasons.erase(reasons.begin(), reasons.lower_bound(ticket));
}

std::uint64_t Machine::instance_number() const { return core_->instance_number; }
bool Machine::has_bridge() const { return core_->bridge != nullptr; }

}  // namespace vemro::machine
