/*
 * Keeps the machine connected: run_loop calls turn until the flag is set, then finish. The link
 * slot in the hub state carries control between the steps of a turn: a step that empties it leaves
 * connect to fill it, and `next_attempt_` says from when that may happen. Each path that gives up
 * an open link saves its interrupted job before it empties the slot.
 */
#include "hub/supervision_loop.hpp"

#include <nlohmann/json.hpp>
#include <thread>

#include "codec/profile_json.hpp"
#include "hub/hub_state.hpp"
#include "i18n/text.hpp"
#include "link/link.hpp"
#include "protocol/link_entry_points.hpp"

namespace vemro::supervision {

namespace {

// The pause between shutting a link down and the last of its records, when
// the loop ends.
constexpr std::chrono::milliseconds kClosePause{100};

// Gives a copy, so the text outlives the object it came from: watch_link moves that object away
// before it uses the error.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// Members are initialised in the order of their declaration, so `folders_` must stay declared
// before `data_folder_`, which is computed from it.
MachineLoop::MachineLoop(hub::HubState& state, hub::MachineTarget target, profiles::DeviceProfile profile,
                         state_files::Folders folders, LogSink log, MachineAccess access)
    : state_(state),
      target_(std::move(target)),
      folders_(std::move(folders)),
      log_(std::move(log)),
      access_(std::move(access)),
      data_folder_(state_files::writable_folder(folders_)),
      profile_(std::move(profile)) {
  state_.set_profile(profile_, std::nullopt);
}

void MachineLoop::turn(Clock::time_point now) {
  // The clock's time is unknown until the first turn; setting the attempt to `now` lets connect
  // through in that same turn.
  if (std::exchange(first_turn_, false)) next_attempt_ = now;
  save_pending_code();
  if (const auto link = state_.current_link()) watch_link(link, now);
  apply_pending_profile(now);
  if (!state_.current_link()) connect(now);
  // Printed last, so that lines logged in the hub state by the steps above come out in the same
  // turn.
  for (const auto& line : state_.take_log_lines()) log_(line);
}

void MachineLoop::finish() {
  const auto link = state_.current_link();
  if (!link) return;
  vue::shut_down(*link);
  std::this_thread::sleep_for(kClosePause);
  vue::save_interrupted_job(*link);
  state_.set_link(nullptr, std::nullopt);
}

void MachineLoop::save_pending_code() {
  const auto code = state_.take_pending_code();
  if (!code) return;
  const auto saved = state_files::save_code(folders_, *code);
  // Noted whether or not the save succeeded: a file can be set aside in both cases.
  if (saved.set_aside) state_.note_state_file(saved.set_aside->file.string(), saved.set_aside->text);
  if (saved) return;
  log_(i18n::text("code d'appairage non gardé : aucun dossier d'état accessible",
                  "pairing code not kept: no state folder available"));
}

void MachineLoop::apply_pending_profile(Clock::time_point now) {
  // Closing the link would stop the job: the profile waits for its end.
  if (state_.job_running()) return;
  // Taken only after the test for a running job; taken earlier, the profile would be lost by that
  // return.
  auto pending = state_.take_pending_profile();
  if (!pending) return;
  // A client never sees the board password, so it sends it back empty.
  profiles::DeviceProfile profile = codec::keep_stored_password(std::move(*pending), profile_);
  const auto link = state_.current_link();

  // Written to disk before anything changes: when the save fails, the old profile and the open
  // link both stay in use.
  const auto saved = state_files::save_profile(folders_, profile);
  if (saved.set_aside) state_.note_state_file(saved.set_aside->file.string(), saved.set_aside->text);
  if (!saved) {
    const std::string text = i18n::format(
        "profil « {} » non appliqué : machine.json ne peut pas être écrit dans le dossier d'état",
        "profile \u201c{}\u201d not applied: machine.json cannot be written in the state folder", profile.name);
    log_(text);
    if (link) {
      link->push_notice(machine::kNoticeWarning, text);
    } else {
      // Without a link there is nothing to push a notice through, so the text is shown beside the
      // profile still in force.
      state_.set_profile(profile_, text);
    }
    return;
  }
  log_(i18n::format("profil de la machine : « {} »", "machine profile: \u201c{}\u201d", profile.name));
  profile_ = std::move(profile);
  if (link) {
    vue::shut_down(*link);
    vue::save_interrupted_job(*link);
    state_.set_link(nullptr, i18n::text_string("nouveau profil : reconnexion", "new profile: reconnecting"));
  }
  state_.set_profile(profile_, std::nullopt);
  // Drops what is left of a retry delay. The slot is empty by now, so connect tries the new
  // profile later in this same turn.
  next_attempt_ = now;
}

void MachineLoop::watch_link(const std::shared_ptr<link::Link>& link, Clock::time_point now) {
  // Read before the copy, which is then at least that new.
  const std::uint64_t publication = link->publications();
  nlohmann::json machine = vue::status_json(*link).into_value();
  const bool disconnected = text_member(machine, "link") == "disconnected";
  const std::optional<std::string> error = text_member(machine, "error");
  state_.tick(std::move(machine), hub::unix_time_now());
  state_.freshness().stored(link.get(), publication);
  if (!disconnected) return;

  const std::string reason = error.value_or(i18n::text_string("liaison coupée", "connection cut"));
  log_(i18n::format("machine déconnectée : {}", "machine disconnected: {}", reason));
  vue::save_interrupted_job(*link);
  state_.set_link(nullptr, reason);
  // turn calls connect right after this, with the slot empty; the delay makes it return at once. A
  // link lost at 10 s is tried again from 15 s.
  next_attempt_ = now + kRetry;
  // Stays set through failed attempts, each of which receives it; only a successful connection
  // clears it.
  link_lost_ = true;
}

void MachineLoop::connect(Clock::time_point now) {
  if (now < next_attempt_) return;
  const auto started = Clock::now();
  Attempt attempt = try_connect(target_, profile_, data_folder_, left_free_, access_, link_lost_);
  // The retry counts from the end of the attempt: identifying ports takes
  // seconds.
  const auto spent = Clock::now() - started;
  for (const auto& text : attempt.texts) log_(text);

  // The hub state first, then the log line: whoever reads the line finds
  // the state that it tells of.
  if (!attempt.link) {
    const std::string& error = attempt.link.error();
    // Only a change of error is logged, or a retry every few seconds would repeat the same line. A
    // successful connection resets `last_error_`, so the same error is news again after it.
    const bool news = last_error_ != error;
    last_error_ = error;
    state_.set_link(nullptr, error);
    if (news) {
      log_(i18n::format("machine pas encore joignable : {} (nouvel essai toutes les 5 s)",
                        "machine not reachable yet: {} (new attempt every 5 s)", error));
    }
    // `now` dates from the start of the turn. An attempt begun at 100 s that takes 3 s is followed
    // by the next at 108 s, not 105 s.
    next_attempt_ = now + spent + kRetry;
    return;
  }
  // Copied before the link is moved into the hub state, since the log line below still needs it.
  const std::string target = (*attempt.link)->target();
  last_error_.reset();
  link_lost_ = false;
  state_.set_link(std::move(*attempt.link), std::nullopt);
  log_(i18n::format("machine connectée : {} (profil « {} »)", "machine connected: {} (profile \u201c{}\u201d)", target,
                    profile_.name));
}

void run_loop(hub::HubState& state, const hub::MachineTarget& target, profiles::DeviceProfile profile,
              const state_files::Folders& folders, const std::atomic<bool>& stop, const LogSink& log) {
  MachineLoop loop(state, target, std::move(profile), folders, log);
  for (bool first = true; !stop.load(); first = false) {
    if (!first) {
      state.freshness().sleep(kTurn);
      // The flag may be set during the sleep; without this second test, one more turn could open a
      // link just for finish to close it.
      if (stop.load()) break;
    }
    loop.turn(Clock::now());
  }
  loop.finish();
}

}  // namespace vemro::supervision
