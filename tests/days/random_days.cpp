#include "days/random_days.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/profile_json.hpp"
#include "days/day_job.hpp"
#include "hub/hub_process.hpp"
#include "hub/paired_device.hpp"

namespace vemro::days {

using virt::operator+;
using virt::operator-;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using soak::ControllerSnapshot;
using soak::ServedController;
using Device = hub::testing::PairedDevice;
using hub::testing::object_of;
using hub::testing::Reply;

// Hang guards, far above what the simulated machine needs at its speed.
constexpr auto kGuard = 7500ms;
constexpr auto kLongGuard = 30s;
// From a STOP's request the controller stands still within this much of
// its own time (milliseconds). The STOP is judged at real speed (see
// Day::stop): these are real milliseconds too.
constexpr double kStopStillMs = 500;
// A turn of the served controller this much later than its last lets the
// time run on in one piece: the harness, not the hub, may be what made
// the machine seem slow to stop.
constexpr double kLateTurnMs = 250;

// Every other pair of Marlin days serves the board as CNC users build it
// from the shipped configuration, its emergency parser left off: it reads
// a STOP in turn, once the line it holds is done (a zoned day and a day
// without a zone in each pair). The other days' board has the parser.
bool reads_stop_in_turn(const DaySettings& settings) {
  return settings.kind == ControllerKind::Marlin && settings.seed / 2 % 2 == 1;
}

virt::MarlinBuild marlin_build(const DaySettings& settings) {
  virt::MarlinBuild build = virt::MarlinBuild::cnc();
  build.emergency_parser = !reads_stop_in_turn(settings);
  return build;
}

// From a STOP's request the controller stands still within this much of
// its own time. A board that reads the STOP in turn may first end the move
// it holds: the hub keeps it no line but a move waiting for room in its
// planner, so at most one move of the day's jobs, the longest a row of
// 6 mm at 60 mm/min (day_job.cpp).
// A resume that left the tool high above the stock (the spindle off) lets
// the job's next line take it down, one move from that height to the
// job's depth and at most a row's step across, at the job's feed: when
// the STOP comes above the job's depth, that move may be the one in hand.
// `above` is how far the tool stands above the job's depth then, mm.
double stop_still_within_ms(const DaySettings& settings, double above = 0) {
  if (!reads_stop_in_turn(settings)) return kStopStillMs;
  constexpr double kSlowestFeedMmPerMs = 60.0 / 60'000;
  constexpr double kLongestJobMoveMs = 6.0 / kSlowestFeedMmPerMs;
  constexpr double kLongestRowStep = 3.0;
  const double way_down_ms = above > 0 ? std::hypot(above, kLongestRowStep) / kSlowestFeedMmPerMs : 0;
  return kStopStillMs + std::max(kLongestJobMoveMs, way_down_ms);
}
// Around the 60 s after which another device may take over a suspended
// job whose owner sent nothing, the owner rule is not judged.
constexpr auto kOwnerAway = 55s;
// How long after a step that moved, shifted or reset the machine the hub
// may still wait for a report to show it; how long a Duet board restarts.
constexpr auto kReportLag = 1500ms;
constexpr auto kRestartLag = 20s;
// Marlin reports positions to 2 decimals, and the hub's status gives the
// machine position and the work offset made of them to 3.
constexpr double kShownPrecision = 0.0061;
// The steps' lengths are multiples of 1/8 mm, exact in binary.
constexpr double kExact = 1e-6;
// The hub writes the lines it makes up with three decimals.
constexpr double kLineDecimals = 0.0011;

bool grbl_family(ControllerKind kind) {
  return kind == ControllerKind::Grbl || kind == ControllerKind::GrblHal || kind == ControllerKind::FluidNc;
}

// FluidNC as its example configurations are (mpos_mm 0), and grblHAL with
// bit 3 of $22 ("force set origin") on every other pair of seeds (2, 3, 6,
// 7…, zoned or not); GRBL as usually built, and grblHAL without the bit,
// count down to 0.
bool counts_up_from_zero(const DaySettings& settings) {
  return settings.kind == ControllerKind::FluidNc ||
         (settings.kind == ControllerKind::GrblHal && settings.seed / 2 % 2 == 1);
}

// Every other pair of FluidNC days (2, 3, 6, 7…, zoned or not) reaches the
// board over its WebSocket, as a user who chooses that connection does: its
// own frames, its status pushed unasked; the other days over Telnet.
soak::Channel channel_of(const DaySettings& settings) {
  const bool websocket = settings.kind == ControllerKind::FluidNc && settings.seed / 2 % 2 == 1;
  return websocket ? soak::Channel::WebSocket : soak::Channel::Usual;
}

// The clamp of the days with a keep-out zone, in machine coordinates,
// where the controller counts them: a corner away from the switches and
// the sizes from it. From 0 up, that corner lies at the far end of X and Y.
profiles::ZoneShape::Rect clamp_of(const DaySettings& settings) {
  if (!counts_up_from_zero(settings)) return {-40, -40, 20, 20};
  const auto& area = soak::soak_profile(settings.kind).work_area;
  return {area[0] - 40, area[1] - 40, 20, 20};
}

// The boards that report no travel: the hub checks nothing against it.
bool travel_unknown(ControllerKind kind) {
  return kind == ControllerKind::Marlin || kind == ControllerKind::Smoothieware || kind == ControllerKind::Duet;
}

bool is_text(const json& value, std::string_view text) { return value.is_string() && value.get<std::string>() == text; }

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A key of an object, or null: a status that did not come is an empty object.
json key_of(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? json() : *found;
}

std::string error_of(const Reply& reply) { return text_of(key_of(object_of(reply.body), "error")); }

std::string vec_text(const virt::Vec3& v) { return fmt::format("({:g}, {:g}, {:g})", v[0], v[1], v[2]); }

bool near(const virt::Vec3& a, const virt::Vec3& b, double tolerance) {
  for (int axis = 0; axis < 3; ++axis) {
    if (std::abs(a[axis] - b[axis]) > tolerance) return false;
  }
  return true;
}

bool shows(const json& shown, const virt::Vec3& position) {
  if (!shown.is_array() || shown.size() != 3) return false;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!shown[axis].is_number() ||
        std::abs(shown[axis].get<double>() - position[static_cast<int>(axis)]) > kShownPrecision) {
      return false;
    }
  }
  return true;
}

// The kind of the status's job state ("running", "paused", …); empty
// without a job.
std::string job_state(const json& status) {
  const json job = key_of(status, "job");
  if (!job.is_object()) return {};
  const json state = key_of(job, "state");
  return state.is_object() ? text_of(key_of(state, "kind")) : text_of(state);
}

// Lines of the running job the controller acknowledged; 0 without one.
std::uint64_t job_acked(const json& status) {
  const json acked = key_of(key_of(status, "job"), "acked");
  return acked.is_number_unsigned() ? acked.get<std::uint64_t>() : 0;
}

// What the job is doing, as the status shows it: what the day does next
// leans on it.
enum class Phase : std::uint8_t { None, Running, Held, Parked };

Phase phase_of(const json& status) {
  const std::string kind = job_state(status);
  if (kind.empty()) return Phase::None;
  if (kind == "tool_change" || kind == "program_stop") return Phase::Parked;
  if (kind == "paused" || kind == "pausing") return Phase::Held;
  return Phase::Running;
}

// A job held or parked for good, not on its way there.
bool suspended(const json& status) {
  const std::string kind = job_state(status);
  return kind == "paused" || kind == "tool_change" || kind == "program_stop";
}

// The hub's state word for what the controller is in, when at rest.
std::string_view state_word(const ControllerSnapshot& shot) {
  if (shot.halted) return "alarm";
  switch (shot.state) {
    case virt::CncState::Idle: return "idle";
    case virt::CncState::Run: return "run";
    case virt::CncState::Hold: return "hold";
    case virt::CncState::Jog: return "jog";
    case virt::CncState::Alarm: return "alarm";
    case virt::CncState::Door: return "door";
    case virt::CncState::Check: return "check";
    case virt::CncState::Home: return "home";
    case virt::CncState::Sleep: return "sleep";
  }
  return "";
}

// The controller as a problem names it.
std::string described(const ControllerSnapshot& shot) {
  return fmt::format("{}{} at {}", state_word(shot), shot.halted ? " (board halted)" : "", vec_text(shot.position));
}

std::string_view spindle_word(const ControllerSnapshot& shot) {
  return shot.spindle == 1 ? "cw" : shot.spindle == 2 ? "ccw" : "off";
}

// The commands that another device than the job's owner may send
// (docs/api.md, "Whose job it is"), among those a day sends.
bool passes_any_owner(std::string_view op) { return op == "pause" || op == "abort_job"; }

enum class Act : std::uint8_t {
  Jog,
  GoTo,
  Home,
  Unlock,
  Zero,
  ProbeZ,
  Pause,
  Resume,
  AbortJob,
  Job,
  Stop,
  SoftReset,
  Console,
  Macro,
  Settle,
  Watch,
};

// How often each act comes, by what the job is doing: with no job the day
// works the machine and starts jobs; while one runs it mostly pauses and
// watches; held or parked at a tool change it jogs, zeros, probes and
// resumes.
struct Weighted {
  Act act;
  std::uint32_t none, running, held, parked;
};

constexpr Weighted kActs[] = {
    // act, then its weight with no job, running, held, parked
    {Act::Jog, 20, 3, 6, 14},    {Act::GoTo, 5, 1, 1, 2},   {Act::Home, 4, 1, 1, 2},   {Act::Unlock, 4, 1, 1, 1},
    {Act::Zero, 6, 1, 3, 8},     {Act::ProbeZ, 3, 1, 1, 4}, {Act::Pause, 4, 24, 4, 3}, {Act::Resume, 4, 4, 24, 12},
    {Act::AbortJob, 2, 5, 5, 5}, {Act::Job, 16, 2, 1, 1},   {Act::Stop, 2, 3, 3, 2},   {Act::SoftReset, 2, 1, 1, 1},
    {Act::Console, 8, 4, 6, 6},  {Act::Macro, 4, 2, 3, 3},  {Act::Settle, 6, 3, 2, 2}, {Act::Watch, 0, 12, 2, 2},
};

std::uint32_t weight(const Weighted& w, Phase phase) {
  switch (phase) {
    case Phase::None: return w.none;
    case Phase::Running: return w.running;
    case Phase::Held: return w.held;
    case Phase::Parked: return w.parked;
  }
  return 0;
}

// One value drawn whatever the phase, so that a replayed day draws the
// same numbers even where the machine's timing gives another phase.
Act draw_act(std::uint32_t pick, Phase phase) {
  std::uint32_t total = 0;
  for (const Weighted& w : kActs) total += weight(w, phase);
  pick %= total;
  for (const Weighted& w : kActs) {
    if (pick < weight(w, phase)) return w.act;
    pick -= weight(w, phase);
  }
  return Act::Settle;
}

// Console lines a user types: queries, modes, a dwell, a relative move
// (away from the corner where every kind homes).
constexpr std::string_view kConsoleLines[] = {"$G", "G4 P0.2", "M5", "G91 G0 X1 Y0.5", "G90", "$#", "G92 X0"};
// Lines that move a work zero or the tool length: typed in a pause's park,
// each must be refused, as a zero and a probe are, or the job would come
// back cutting on other numbers.
constexpr std::string_view kOffsetLines[] = {"G92 X0", "G10 L20 P0 Z0", "G10 L2 P1 Z-5", "G43.1 Z0.5"};

// Whether an answer is a refusal the hub may give (the user asked at the
// wrong moment); anything else but 200 is a fault.
bool refusal(const Reply& reply) { return reply.status == 409 || reply.status == 400 || reply.status == 403; }

// A device of the day: the bench's computer, which also watches the
// status, and a phone that sends some of the steps.
struct Actor {
  const Device& device;
  std::string name;
  Clock::time_point last_request = Clock::now();
};

class Day {
 public:
  Day(const DaySettings& settings, bool zoned, ServedController& controller, const Device& bench, const Device& phone,
      DayOutcome& outcome)
      : settings_(settings),
        zoned_(zoned),
        controller_(controller),
        bench_{bench, "Bench"},
        phone_{phone, "Phone"},
        outcome_(outcome),
        // Each kind has days of its own.
        seed_(settings.seed * 8 + static_cast<std::uint32_t>(settings.kind)),
        acts_(seed_),
        draw_(seed_) {}

  void run() {
    expected_ = shot().position;
    switch_hits_ = shot().switch_hits;
    if (zoned_) {
      const auto clamp = clamp_of(settings_);
      machine_zones_.push_back(
          soak::WatchedZone{"the clamp", clamp.x, clamp.y, clamp.x + clamp.width, clamp.y + clamp.height, false});
    }
    watch_zones();
    zone_entries_ = shot().zone_entries;
    for (step_ = 1; step_ <= settings_.steps; ++step_) {
      // The act, the device and the wait after it come from one stream,
      // the step's numbers from one of its own.
      const std::uint32_t pick = acts_.below(1'000'000);
      const bool from_phone = acts_.chance(25);
      const std::uint32_t wait = acts_.below(4) == 0 ? 0 : acts_.below(300);
      draw_ = Draw(seed_ * 7919 + static_cast<std::uint32_t>(step_) * 104729);
      check_frozen();
      check_travel();
      watch_job();
      const json status = bench_.device.status();
      freeze_if_suspended(status);
      actor_ = from_phone ? &phone_ : &bench_;
      phase_ = phase_of(status);
      job_kind_ = job_state(status);
      const ControllerSnapshot begun = shot();
      alarm_ = is_text(key_of(status, "state"), "alarm") || begun.halted;
      homed_ = key_of(status, "homed") == true;
      held_ = is_text(key_of(status, "state"), "hold") || begun.state == virt::CncState::Hold || begun.file_paused;
      busy_ = !begun.at_rest || motion_under_way_ || jog_recent_;
      if (job_ && phase_ == Phase::Parked) job_->tool_change_ahead = false;
      // The keep-out zones refuse every move of a machine not homed, and a
      // Marlin board that restarted by itself refuses every job until it is
      // homed again: its user homes it sooner.
      if (homed_) restarted_ = false;
      const bool lost = (zoned_ || restarted_) && key_of(status, "homed") == false && phase_ == Phase::None;
      one_step(lost && pick % 3 == 0 ? Act::Home : draw_act(pick, phase_));
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    step_ = settings_.steps + 1;
    actor_ = &bench_;
    log("end: settle, then STOP");
    check_frozen();
    settle();
    stop();
    check_travel();
  }

 private:
  // ---- Bookkeeping ----
  void log(std::string text) { outcome_.steps.push_back(fmt::format("{:>3}: {}", step_, text)); }
  void reach(const std::string& what) { ++outcome_.reached[what]; }
  // What the job was doing as the step began, in words.
  std::string_view phase_words() const {
    switch (phase_) {
      case Phase::None: return "with no job";
      case Phase::Running: return "of a running job";
      case Phase::Held: return "of a held job";
      case Phase::Parked: return "at a job's tool change";
    }
    return "";
  }
  // The hub's console lines, oldest first.
  std::vector<std::string> console_lines() {
    const json view = bench_.device.get("/hub/v1/view?since=0");
    std::vector<std::string> lines;
    if (const json console = key_of(view, "console"); console.is_array()) {
      for (const json& line : console) lines.push_back(text_of(key_of(line, "text")));
    }
    return lines;
  }
  // A problem, with the hub's latest console lines, which tell what it did.
  void problem(std::string text) {
    const std::vector<std::string> lines = console_lines();
    const std::size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
    outcome_.problems.push_back(
        fmt::format("step {}: {}\n    console: {}", step_, text,
                    fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), " | ")));
  }

  // The request of the step's device.
  Reply send(std::string_view method, std::string_view target, std::string_view body = {}) {
    actor_->last_request = Clock::now();
    return actor_->device.send(method, target, body);
  }

  // A command of the step's device, logged and judged against the owner
  // rule.
  Reply call(std::string_view op, const json& args = json::object()) {
    const std::optional<std::string> owner = other_owner();
    actor_->last_request = Clock::now();
    const Reply reply = actor_->device.call(op, args);
    answered(op, args, reply);
    judge_owner_rule(op, owner, reply);
    return reply;
  }
  void answered(std::string_view op, const json& args, const Reply& reply) {
    log(fmt::format("{}{} {} -> {} {}", actor_ == &phone_ ? "phone: " : "", op, args.dump(), reply.status, reply.body));
    if (reply.status != 200 && !refusal(reply))
      problem(fmt::format("{} answered {}: {}", op, reply.status, reply.body));
    if (reply.status == 200 && op != "ask" && op != "set_project_zones") acted_at_ = Clock::now();
    if (op == "start" && error_of(reply).find("restarted by itself") != std::string::npos) restarted_ = true;
    if (refusal(reply) && !refusal_expected(op, args, reply)) {
      reach(fmt::format("refusal the day did not expect: {} {}", op, phase_words()));
      outcome_.unexpected_refusals.push_back(fmt::format("step {}: {} {} {} -> {} {}", step_, op, args.dump(),
                                                         phase_words(), reply.status, reply.body));
    }
  }

  // Whether the day's own model of the machine expects the hub to refuse
  // the step: what cannot be done while a job runs or waits, in an alarm,
  // on a machine not homed, or from the device that does not own the job;
  // what has nothing to act on; what a job's own check finds. Anything
  // else refused is a hub that does not do what it should.
  bool refusal_expected(std::string_view op, const json& args, const Reply& reply) const {
    const std::string error = error_of(reply);
    const auto says = [&](std::string_view text) { return error.find(text) != std::string::npos; };
    if (says("only pause and stop are possible")) return true;
    // A check's findings: a move or a job that would leave the travel or
    // enter a zone, or a resume whose rest would.
    if (says("check") || says("zone") || says("travel") || says("limit")) return true;
    // An unlock has nothing to end but an alarm.
    if (op == "unlock") return !alarm_;
    if (alarm_ && op != "home") return true;
    // A controller held by a pause (with no job, or a job's hold), or still
    // running a move of the user's (the hub counts a jog under way until a
    // report shows it over): what needs it idle waits.
    if ((held_ || busy_) && says("not idle")) return true;
    // What the hub learns from the controller's next reports (a move
    // over, the work offsets, its settings) waits for them a moment after
    // anything that moved, shifted or reset it; a Duet board restarts for
    // seconds after a STOP or reset.
    const auto since_acted = Clock::now() - acted_at_;
    if ((says("wait") || says("not idle")) && since_acted < kReportLag) return true;
    if (says("restarting") && since_acted < kRestartLag) return true;
    // A job that ended between the status the step read and its request
    // leaves nothing to pause, resume or abort.
    if (says("no job") && key_of(bench_.device.status(), "job").is_null()) return true;
    // A board that restarted by itself takes no job until it is homed.
    if (says("restarted by itself") && !homed_) return true;
    // A controller configured to home all its axes at once.
    if (op == "home" && says("single-axis homing is disabled")) return settings_.kind == ControllerKind::GrblHal;
    // The keep-out zones refuse every move of a machine not homed.
    if (zoned_ && !homed_ && op != "home" && op != "unlock") return true;
    const bool moves = op == "jog" || op == "go_to" || op == "home" || op == "probe_z" || op == "zero" ||
                       op == "start" || op == "command" || op == "run_macro";
    switch (phase_) {
      case Phase::None:
        // Nothing to pause, resume or abort; a hold to take back first.
        return op == "pause" || op == "resume" || op == "abort_job" || op == "ask";
      case Phase::Running:
        // A pause of a job that set off for its tool change since the
        // status was read is that stop's.
        if (op == "pause" && says("already stopping there")) return job_ && job_->tool_change_ahead;
        // The job has the machine: only a pause, a STOP or an abort goes.
        return op != "pause" && op != "abort_job";
      case Phase::Held:
        // A job on its way to its own tool change ("pausing") with nothing
        // holding the controller has nothing paused to resume: it parks
        // there by itself.
        if ((op == "resume" || op == "ask") && says("no paused job")) return job_kind_ == "pausing" && !held_;
        // Held or parked by a pause: nothing moves the machine nor its zero
        // until the resume; a pause again has nothing more to hold.
        return moves || op == "pause";
      case Phase::Parked:
        // At a tool change or a stop the user jogs, zeros and probes; the
        // rest waits for the job's end.
        return op == "home" || op == "start" || op == "pause" ||
               (op == "go_to" && key_of(args, "machine") == false);
    }
    return false;
  }

  // The name of the running job's owner when it is another device than
  // the step's.
  std::optional<std::string> other_owner() const {
    const json owner = key_of(key_of(bench_.device.status(), "hub"), "owner");
    if (!owner.is_object() || key_of(owner, "host") == true) return std::nullopt;
    const std::string name = text_of(key_of(owner, "name"));
    if (name == actor_->name) return std::nullopt;
    return name;
  }

  // Another device's job ran before and after the command: only the
  // commands that stop or move nothing go, the others are refused with
  // the owner's name.
  void judge_owner_rule(std::string_view op, const std::optional<std::string>& owner, const Reply& reply) {
    if (!owner || other_owner() != owner) return;
    const Actor& holder = *owner == bench_.name ? bench_ : phone_;
    if (Clock::now() - holder.last_request > kOwnerAway) return;  // it may be taken over
    const std::string text =
        fmt::format("a job started by {} is running: from this device, only pause and stop are possible", *owner);
    const bool owner_refusal = reply.status == 409 && error_of(reply) == text;
    reach(fmt::format("{} from the device that does not own the job",
                      passes_any_owner(op) ? op : "a command kept to the owner"));
    if (passes_any_owner(op) && owner_refusal) {
      problem(fmt::format("{} was refused for {}'s job, though any device may send it", op, *owner));
    } else if (!passes_any_owner(op) && !owner_refusal) {
      problem(
          fmt::format("{} answered {} while {}'s job runs: another device may send only pause, stop and what "
                      "moves nothing, the rest is refused with \"{}\"",
                      op, reply.status, *owner, text));
    }
  }

  // A confirmation number asked for `action`, or null when the hub
  // refused the question (the device cannot confirm).
  json ask(std::string_view action) {
    const Reply reply = call("ask", {{"action", action}});
    return reply.status == 200 ? key_of(key_of(object_of(reply.body), "result"), "id") : json();
  }

  ControllerSnapshot shot() const { return controller_.snapshot(); }

  // Polls the controller until `done` holds; whether it did within `limit`.
  bool until(const std::function<bool(const ControllerSnapshot&)>& done, std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (!done(shot())) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Polls the controller, and the status every 50 ms, until `done` holds
  // of both; whether it did within `limit`.
  bool until_both(const std::function<bool(const ControllerSnapshot&, const json&)>& done,
                  std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    json status = bench_.device.status();
    auto polled = Clock::now();
    for (;;) {
      if (done(shot(), status)) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
      if (Clock::now() - polled > 50ms) {
        status = bench_.device.status();
        polled = Clock::now();
      }
    }
  }

  // The controller at rest twice, 100 ms apart, having done nothing
  // between: whatever the hub had sent has arrived and run.
  bool rests(std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    for (;;) {
      const ControllerSnapshot first = shot();
      if (first.still) {
        // A Duet board's paused file stands still before the hub has seen
        // it (a poll cycle) and parked it (a tool change's lift).
        const bool duet_paused = settings_.kind == ControllerKind::Duet && first.file_paused;
        std::this_thread::sleep_for(duet_paused ? 800ms : 100ms);
        const ControllerSnapshot second = shot();
        if (second.still && second.segments == first.segments && second.lines_executed == first.lines_executed &&
            second.position == first.position) {
          return true;
        }
      }
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Whether the status comes to show `done` within `limit`.
  bool status_shows(const std::function<bool(const json&)>& done, std::chrono::milliseconds limit) const {
    return done(bench_.device.status_until([&](json& s) { return done(s); }, limit));
  }

  bool job_running() const { return !key_of(bench_.device.status(), "job").is_null(); }

  // ---- Nothing moves unasked, nor leaves the travel ----
  // From a step that asks for no motion, sent with the machine at rest
  // and nothing under way, until the next step that may move it.
  struct Frozen {
    virt::Vec3 position;
    std::uint64_t segments;
    int since_step;
  };

  // Before a step that may move the machine (`by_user`: a move of the
  // user's own, not the job's); what the step returns is given back to
  // refused().
  bool may_move(bool by_user = true) {
    frozen_.reset();
    user_moved_before_ = std::exchange(user_moved_, user_moved_ || by_user);
    if (job_ && by_user) {
      job_moved_before_ = job_->moved_since_seen;
      job_->moved_since_seen = true;
    }
    return std::exchange(motion_under_way_, true);
  }
  // A step that may have moved the machine was refused: nothing of it moves.
  void refused(bool under_way_before) {
    motion_under_way_ = under_way_before;
    user_moved_ = user_moved_before_;
    if (job_) job_->moved_since_seen = job_moved_before_;
    freeze_if_resting();
  }

  // After a step that asked for no motion (or a refused one).
  void freeze_if_resting() {
    if (motion_under_way_) {
      // What an earlier step started may still be on its way.
      return;
    }
    const ControllerSnapshot now = shot();
    if (!now.at_rest || now.file_paused) return;
    if (!frozen_) frozen_ = Frozen{now.position, now.segments, step_};
  }

  // A job held or parked for good, its controller standing still: nothing
  // moves until a step moves it (a resume, a jog).
  void freeze_if_suspended(const json& status) {
    // A move of the user's in the park may not have reached the board yet.
    if (!suspended(status) || user_moved_) return;
    const ControllerSnapshot now = shot();
    if (!now.still || frozen_) return;
    motion_under_way_ = false;
    frozen_ = Frozen{now.position, now.segments, step_};
  }

  void check_frozen() {
    if (!frozen_) return;
    const ControllerSnapshot now = shot();
    if (now.segments != frozen_->segments || !near(now.position, frozen_->position, kExact)) {
      problem(fmt::format("the machine moved from {} to {} ({} segments) though no step since step {} asked it to move",
                          vec_text(frozen_->position), vec_text(now.position), now.segments - frozen_->segments,
                          frozen_->since_step));
      frozen_.reset();
    }
  }

  // The zones the controller watches its carriage against: the machine's
  // and those of the job under way.
  void watch_zones() {
    std::vector<soak::WatchedZone> zones = machine_zones_;
    if (vice_) zones.push_back(*vice_);
    controller_.watch_zones(std::move(zones));
  }

  // The carriage never comes onto a limit switch but in a homing search,
  // nor into a keep-out zone: every step keeps the machine inside its
  // travel and out of the zones.
  void check_travel() {
    const ControllerSnapshot now = shot();
    if (now.zone_entries != zone_entries_) {
      problem(fmt::format("the machine went into a keep-out zone: {} ({} time(s) since the step before; {})",
                          now.last_zone_entry, now.zone_entries - zone_entries_,
                          last_resume_step_ == 0
                              ? std::string("no resume answered 200 yet")
                              : fmt::format("the latest resume answered 200 was at step {}", last_resume_step_)));
      zone_entries_ = now.zone_entries;
    }
    if (now.switch_hits == switch_hits_) return;
    problem(fmt::format("the machine left its travel: {} ({} time(s) since the step before; {})", now.last_switch_hit,
                        now.switch_hits - switch_hits_,
                        last_resume_step_ == 0
                            ? std::string("no resume answered 200 yet")
                            : fmt::format("the latest resume answered 200 was at step {}", last_resume_step_)));
    switch_hits_ = now.switch_hits;
  }

  // Once the controller rests with no job, whatever was under way is over.
  bool settle_quietly(std::chrono::milliseconds limit) {
    if (!rests(limit)) return false;
    const auto end = Clock::now() + limit;
    while (job_running()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
      if (!rests(limit)) return false;
    }
    motion_under_way_ = false;
    return true;
  }

  // ---- The day's job: it ends where its program ends ----
  struct TrackedJob {
    json id;
    std::string file;
    virt::Vec3 last_point;
    int started_step = 0;
    const Actor* starter = nullptr;
    bool zoned = false;  // it came with a vice zone
    std::uint8_t system = 0;  // the work system in force at its start, 0..5 for G54..G59
    // It has a tool change that the day has not seen it parked at yet.
    bool tool_change_ahead = false;
    // A move of the user's was answered 200 since the status last showed
    // the job running: on a board whose jogs are cuts, the job's last cut
    // is then unknown.
    bool moved_since_seen = false;
    // The controller's last cut when the job was next seen running after
    // such a move (the hub resumes a machine at rest, so the move was
    // over): while it stays the last, the job has not cut since, and the
    // last cut may be the move's.
    std::optional<virt::Vec3> cut_before_running{};
  };

  // The state of a queued job as the queue shows it ("" when it holds
  // none of that number).
  std::string queue_state(const json& id) const {
    const json jobs = key_of(bench_.device.get("/hub/v1/jobs"), "jobs");
    if (jobs.is_array()) {
      for (const json& entry : jobs) {
        if (key_of(entry, "id") == id) return text_of(key_of(entry, "state"));
      }
    }
    return {};
  }

  // The job is over: its vice goes with it, since a project zone in work
  // coordinates would follow the work zero wherever the day sets it next.
  TrackedJob forget_job() {
    const TrackedJob ended = *std::exchange(job_, std::nullopt);
    if (ended.zoned) {
      vice_.reset();
      watch_zones();
      // From the device that started the job, which may send it whoever
      // the hub still counts as the job's owner.
      const Reply reply = ended.starter->device.call("set_project_zones", {{"zones", nullptr}});
      log(fmt::format("set_project_zones {{\"zones\":null}} -> {} {}", reply.status, reply.body));
    }
    return ended;
  }

  // Once the queue shows the job ended "finished", the controller rests
  // where the program ends, in work coordinates.
  void watch_job() {
    if (!job_) return;
    const std::string state = queue_state(job_->id);
    if (state == "running") {
      // The queue shows a job parked or held as running too.
      if (job_->moved_since_seen && phase_of(bench_.device.status()) == Phase::Running) {
        job_->moved_since_seen = false;
        job_->cut_before_running = shot().last_cut_end;
      }
      return;
    }
    const TrackedJob ended = forget_job();
    reach(fmt::format("job ended {}", state));
    if (state != "finished") return;
    // The job's last cut is the controller's last: a move of the user's
    // since is a cut too on the boards whose jogs are, whereas GRBL and its
    // kin jog, probe and run typed moves otherwise. A job whose lines were
    // all planned before its park cuts nothing after it.
    if (ended.moved_since_seen && !grbl_family(settings_.kind)) return;
    if (!rests(kLongGuard))
      return problem(fmt::format("{} finished, but the controller never came to rest", ended.file));
    const ControllerSnapshot now = shot();
    if (ended.cut_before_running && now.last_cut_end == ended.cut_before_running && !grbl_family(settings_.kind)) {
      return;
    }
    reach("job end judged against its program");
    if (!now.last_cut_end) return problem(fmt::format("{} finished, but the controller never cut", ended.file));
    // Where the last cut ended in the job's own work system, as the
    // controller's offsets then place it, whatever zeros, systems, G92
    // shifts and resets the day made at its stops or after its end. The
    // way back from a park goes to the stop point as the board reported
    // it: to 2 decimals on Marlin.
    const double precision = settings_.kind == ControllerKind::Marlin ? kShownPrecision : kLineDecimals;
    const virt::Vec3 work = *now.last_cut_end - now.last_cut_offsets[ended.system];
    const virt::Vec3 off = work - ended.last_point;
    if (std::abs(off[0]) > precision || std::abs(off[1]) > precision || std::abs(off[2]) > precision) {
      problem(fmt::format(
          "{} (started at step {} in G{}) finished with its last cut at machine {}, work {} in G{} (G{} in force "
          "now), where its program ends at {}",
          ended.file, ended.started_step, 54 + ended.system, vec_text(*now.last_cut_end), vec_text(work),
          54 + ended.system, 54 + now.work_system, vec_text(ended.last_point)));
    }
  }

  // At a tool change the job's rest comes back to its numbers on a new
  // zero, which may send it past the travel: a board that reports no
  // travel, or a machine not homed, where the travel cannot be located,
  // cannot have that checked (the hub says so, as for a start), and the day
  // sets no zero there, by no means (zero, probe_z, a console G92), nor
  // while a job on its way there may reach it first.
  bool rest_unchecked() {
    if (phase_ == Phase::None) return false;
    return travel_unknown(settings_.kind) || key_of(bench_.device.status(), "homed") != true;
  }

  // A job parked or held by a pause, as the step began: its work zero and
  // tool length stay as they are until it resumes, by no means.
  bool in_pause_park() const { return job_kind_ == "paused"; }

  // What the hub answered 200 in a pause's park, where it must refuse.
  void refused_in_pause_park(std::string_view what, const Reply& reply) {
    reach(fmt::format("{} in a pause's park answered {}", what, reply.status));
    if (reply.status != 200) return;
    problem(fmt::format("{} answered 200 under a job parked by a pause: the job would come back on another work "
                        "zero or tool length, where the pause promises it its own",
                        what));
  }

  // ---- Steps ----
  void one_step(Act act) {
    switch (act) {
      // Now and then the user at a tool change types a Z zero so low that
      // the rest of the job would leave the travel, and asks to resume.
      case Act::Jog: return zero_past_travel_due() ? zero_past_travel() : jog();
      case Act::GoTo: return go_to();
      case Act::Home: return home();
      case Act::Unlock: return unlock();
      // Where a zero would go unchecked, the user changing the tool jogs.
      // In a pause's park every zero is to be refused: it is tried.
      case Act::Zero: return rest_unchecked() && !in_pause_park() ? jog() : zero();
      case Act::ProbeZ: return rest_unchecked() && !in_pause_park() ? jog() : probe_z();
      case Act::Pause: return pause();
      case Act::Resume: return resume();
      case Act::AbortJob: return abort_job();
      case Act::Job: return job();
      case Act::Stop: return stop();
      case Act::SoftReset: return soft_reset();
      case Act::Console: return zero_past_travel_due() ? zero_past_travel() : console();
      case Act::Macro: return macro();
      case Act::Settle: return settle();
      case Act::Watch: return watch();
    }
  }

  // At a job's tool change on a board that reports its travel, its work
  // system in force, the user types a work Z for the tool that is far too
  // high (a height above the table taken for one above the stock): the
  // rest of the job, and its way back, would go below the bottom of the Z
  // travel. The resume is checked on the new zero and must be refused
  // naming the travel; the user then sets the zero back. A resume answered
  // 200 sends the machine past its travel.
  bool zero_past_travel_due() {
    if (phase_ != Phase::Parked || travel_unknown(settings_.kind) || !job_ || !homed_) return false;
    return shot().work_system == job_->system && draw_.chance(60);
  }
  void zero_past_travel() {
    const ControllerSnapshot now = shot();
    const std::string system = fmt::format("P{}", job_->system + 1);
    // The job cuts at one work Z (day_job.cpp); the carriage stands
    // against its switches' corner, the Z travel going down from 0.
    const double cut_z = job_->last_point[2];
    const double bottom = -soak::soak_profile(settings_.kind).work_area[2];
    const double told = std::ceil((cut_z + now.physical[2] - bottom + 3) * 8) / 8;
    const double cut_at = now.physical[2] + cut_z - told;
    const std::string low = fmt::format("G10 L20 {} Z{:g}", system, told);
    if (!lines_sent("command", {{"line", low}}, low)) return freeze_if_resting();
    reach("a Z zero past the travel set at a tool change");
    const auto reads = [&](double work_z) {
      return until([&](const ControllerSnapshot& s) { return std::abs(s.work_position[2] - work_z) < kLineDecimals; },
                   kGuard);
    };
    if (!reads(told)) {
      return problem(fmt::format("\"{}\" answered 200, but the work Z stays {:g}", low, shot().work_position[2]));
    }
    const json number = ask("resume_job");
    if (!number.is_null()) {
      const Reply reply = call("resume", {{"confirmation", number}});
      reach(fmt::format("resume past the travel at a tool change answered {}", reply.status));
      if (reply.status == 200) {
        last_resume_step_ = step_;
        (void)may_move(false);
        expected_.reset();
        return problem(fmt::format(
            "resume answered 200 after \"{}\" at a tool change: the rest of the job cuts at its work Z {:g}, "
            "{:g} mm below the bottom of the Z travel ({:g}), where the resume's check must refuse it",
            low, cut_z, bottom - cut_at, bottom));
      }
    }
    // Back to the zero the job had.
    const std::string back = fmt::format("G10 L20 {} Z{:.4f}", system, now.work_position[2]);
    if (lines_sent("command", {{"line", back}}, back) && !reads(std::round(now.work_position[2] * 1e4) / 1e4)) {
      problem(fmt::format("\"{}\" answered 200, but the work Z stays {:g}", back, shot().work_position[2]));
    }
    freeze_if_resting();
  }

  // Towards the middle of a box the carriage keeps well inside its
  // switches and above the stock, per axis: +1 or -1.
  static virt::Vec3 towards_middle(const ControllerSnapshot& now) {
    const double middle[] = {-150, -150, -8};
    virt::Vec3 towards{};
    for (int axis = 0; axis < 3; ++axis) towards[axis] = now.physical[axis] > middle[axis] ? -1 : 1;
    return towards;
  }

  // A step of 1/8 mm multiples towards the middle of that box.
  virt::Vec3 jog_step(const ControllerSnapshot& now) {
    virt::Vec3 step{};
    const virt::Vec3 towards = towards_middle(now);
    for (int axis = 0; axis < 3; ++axis) {
      if (draw_.chance(axis == 2 ? 30 : 60)) {
        step[axis] = towards[axis] * (axis == 2 ? draw_.eighths(1, 8) : draw_.eighths(2, 24));
      }
    }
    if (step == virt::Vec3{}) step[0] = towards[0];
    return step;
  }

  void jog() {
    const virt::Vec3 step = jog_step(shot());
    const bool before = may_move();
    const Reply reply = call("jog", {{"dx", step[0]}, {"dy", step[1]}, {"dz", step[2]}, {"feed", 2000}});
    if (reply.status != 200) return refused(before);
    reach(fmt::format("jog {} answered 200", phase_words()));
    jog_recent_ = true;
    if (expected_) expected_ = *expected_ + step;
  }

  // A move to numbers in the machine's frame or the work's; Z always,
  // X and Y together, one of them, or neither.
  void go_to() {
    const ControllerSnapshot now = shot();
    // The same place for the carriage on every kind, in the numbers the
    // controller counts it by: a homed FluidNC counts X and Y up from 0
    // where GRBL counts down to 0 (the carriage's offset from its machine
    // position is the homing's).
    const virt::Vec3 offset_of_homing = now.physical - now.position;
    virt::Vec3 machine_target{-draw_.eighths(400, 2000), -draw_.eighths(400, 2000), -draw_.eighths(16, 80)};
    for (int axis = 0; axis < 3; ++axis) machine_target[axis] -= offset_of_homing[axis];
    const bool machine_frame = draw_.chance(50);
    const std::uint32_t axes = draw_.below(4);  // 0: X Y Z, 1: Z, 2: X Z, 3: Y Z
    const bool wait = draw_.chance(60);
    const bool with[] = {axes == 0 || axes == 2, axes == 0 || axes == 3, true};
    // Work numbers as the user types them: 1/8 mm multiples.
    const virt::Vec3 offset = now.position - now.work_position;
    virt::Vec3 asked{};
    json args = {{"machine", machine_frame}, {"feed", 3000}};
    for (int axis = 0; axis < 3; ++axis) {
      asked[axis] = machine_frame ? machine_target[axis] : std::round((machine_target[axis] - offset[axis]) * 8) / 8;
      if (with[axis]) args[std::string(1, "xyz"[axis])] = asked[axis];
    }
    // A jog, or a move typed at the console or in a macro, still under way
    // may move an axis left out after the hub last saw it: the answer
    // tells that axis where it was seen.
    const bool after_jog = jog_recent_ || motion_under_way_;
    const bool before = may_move();
    const Reply reply = call("go_to", args);
    if (reply.status != 200) return refused(before);
    reach(fmt::format("go_to in the {} frame answered 200", machine_frame ? "machine" : "work"));
    jog_recent_ = true;
    expected_.reset();
    const json target = key_of(key_of(object_of(reply.body), "result"), "machine_target");
    if (!target.is_array() || target.size() != 3 || !target[0].is_number()) {
      return problem("go_to answered 200 without its machine target: " + reply.body);
    }
    // Where the answer says the tool ends, which holds the numbers asked
    // in their frame; the work numbers go through the offset, which the
    // hub's lines carry to three decimals.
    const virt::Vec3 told{target[0].get<double>(), target[1].get<double>(), target[2].get<double>()};
    const double precision = machine_frame ? kExact : kLineDecimals;
    const auto holds_asked = [&](const virt::Vec3& machine, const virt::Vec3& work) {
      for (int axis = 0; axis < 3; ++axis) {
        if (with[axis] && std::abs((machine_frame ? machine : work)[axis] - asked[axis]) > precision) return false;
      }
      return true;
    };
    if (!holds_asked(told, told - offset)) {
      problem(fmt::format("go_to answered 200 with the machine target {}, not the {} numbers asked (work offset {})",
                          vec_text(told), machine_frame ? "machine" : "work", vec_text(offset)));
    }
    // An axis left out is told as the hub last saw it, to three decimals.
    const auto ends_as_told = [&](const virt::Vec3& machine) {
      for (int axis = 0; axis < 3; ++axis) {
        if (!with[axis] && after_jog) continue;
        if (std::abs(machine[axis] - told[axis]) > (with[axis] ? precision : kLineDecimals)) return false;
      }
      return true;
    };
    if (with[0] && with[1]) expected_ = told;
    if (!wait) return;
    if (!rests(kLongGuard)) return problem("after go_to the controller never came to rest");
    const ControllerSnapshot end = shot();
    if (!ends_as_told(end.position) || !holds_asked(end.position, end.work_position)) {
      problem(
          fmt::format("go_to answered 200 with the machine target {}, and the machine ends at {} (work {}); it "
                      "stood at {} when asked",
                      vec_text(told), vec_text(end.position), vec_text(end.work_position), vec_text(now.position)));
    }
    expected_ = end.position;
    if (!job_running() || suspended(bench_.device.status())) motion_under_way_ = false;
    // The hub counts its jogs under way until a report shows them over,
    // which may not have come yet: a settle, which waits for it, says so.
    freeze_if_resting();
  }

  // Every axis, or one: the carriage goes to the switch of each.
  void home() {
    const std::uint32_t which = draw_.below(5);  // 0 to 2: that axis alone
    json args = json::object();
    if (which < 3) args["axis"] = std::string(1, "xyz"[which]);
    const ControllerSnapshot before = shot();
    const bool may = may_move();
    const Reply reply = call("home", args);
    if (reply.status != 200) return refused(may);
    reach(fmt::format("home {} answered 200", phase_words()));
    expected_.reset();
    const auto homed = [&](const ControllerSnapshot& s) {
      for (int axis = 0; axis < 3; ++axis) {
        if (which < 3 && axis != static_cast<int>(which)) continue;
        if (!s.homed[axis] || s.homing_moves[axis] == before.homing_moves[axis]) return false;
      }
      return s.at_rest;
    };
    if (!until(homed, kLongGuard)) {
      const ControllerSnapshot now = shot();
      problem(
          fmt::format("home answered 200, but the carriage did not go to the switch of {} (homing moves "
                      "X {} Y {} Z {}, before X {} Y {} Z {}; homed {})",
                      which < 3 ? std::string(1, "XYZ"[which]) : "every axis", now.homing_moves[0], now.homing_moves[1],
                      now.homing_moves[2], before.homing_moves[0], before.homing_moves[1], before.homing_moves[2],
                      fmt::join(now.homed, " ")));
    }
  }

  void unlock() {
    const Reply reply = call("unlock");
    if (reply.status == 200 &&
        !until([](const ControllerSnapshot& s) { return s.state != virt::CncState::Alarm && !s.halted; }, kGuard)) {
      problem("unlock answered 200, but the controller stays in alarm");
    }
    freeze_if_resting();
  }

  void zero() {
    json args = json::object();
    std::vector<int> axes;
    for (int axis = 0; axis < 3; ++axis) {
      const bool chosen = draw_.chance(50);
      args[std::string(1, "xyz"[axis])] = chosen;
      if (chosen) axes.push_back(axis);
    }
    if (axes.empty()) {
      args["z"] = true;
      axes.push_back(2);
    }
    const bool pause_park = in_pause_park();
    const Reply reply = call("zero", args);
    if (pause_park) refused_in_pause_park("zero", reply);
    if (reply.status == 200) {
      reach(fmt::format("zero {} answered 200", phase_words()));
    }
    if (reply.status == 200 && !until(
                                   [&](const ControllerSnapshot& s) {
                                     for (const int axis : axes) {
                                       if (std::abs(s.work_position[axis]) > kExact) return false;
                                     }
                                     return true;
                                   },
                                   kGuard)) {
      problem(fmt::format("zero answered 200, but the work position stays {}", vec_text(shot().work_position)));
    }
    freeze_if_resting();
  }

  void probe_z() {
    const double thickness = draw_.eighths(0, 160);
    const bool before = may_move();
    const std::uint64_t segments = shot().segments;
    const bool pause_park = in_pause_park();
    const Reply reply = call("probe_z", {{"travel", 40}, {"feed", 300}, {"thickness", thickness}});
    if (pause_park) refused_in_pause_park("probe_z", reply);
    if (reply.status != 200) return refused(before);
    reach(fmt::format("probe_z {} answered 200", phase_words()));
    expected_.reset();
    // The contact's work Z becomes the plate's thickness; a probe that
    // found nothing is the controller's alarm to raise. The probe is over
    // once the tool has moved and stands retracted 5 mm above the contact
    // (or near the top of the travel): an earlier probe with the same
    // plate leaves all the rest true, and between its two touches the
    // tool rests 2 mm above the contact.
    const bool done = until(
        [&](const ControllerSnapshot& s) {
          if (s.state == virt::CncState::Alarm || s.halted) return true;
          const bool retracted = s.position[2] >= std::min(s.probe_position[2] + 5, -0.5) - 0.01;
          return s.segments > segments && s.at_rest && s.probe_succeeded && retracted &&
                 std::abs(s.probe_position[2] - (s.position[2] - s.work_position[2]) - thickness) < 0.01;
        },
        kLongGuard);
    if (!done) {
      const ControllerSnapshot now = shot();
      problem(fmt::format("probe_z answered 200, but the contact at machine Z {:g} is at work Z {:g}, not {:g}",
                          now.probe_position[2], now.probe_position[2] - (now.position[2] - now.work_position[2]),
                          thickness));
    }
  }

  // ---- Pause and resume ----
  void pause() {
    const ControllerSnapshot before = shot();
    const json status = bench_.device.status();
    const bool with_job = !key_of(status, "job").is_null();
    // On its way to a tool change or a stop already, where it parks.
    // (It may have set off for its tool change since the status was read.)
    const bool on_its_way = job_state(status) == "pausing" || (job_ && job_->tool_change_ahead);
    const std::uint32_t mode = draw_.below(20);  // 0 to 5: retract, 6 to 8: stop the spindle, else hold
    const bool retract = mode < 6;
    const bool stop_spindle = mode >= 6 && mode < 9;
    json args = json::object();
    if (retract) args["retract"] = true;
    if (stop_spindle) args["stop_spindle"] = true;
    const Reply reply = call("pause", args);
    reach(fmt::format("pause{} {} answered {}", retract ? " with retract" : "", phase_words(), reply.status));
    if (reply.status == 200) {
      if (!before.at_rest || motion_under_way_) expected_.reset();
      if (with_job) {
        // A Duet board runs the file itself and only holds it, whatever the
        // pause asks; a Smoothieware board parks every pause, its feed hold
        // letting the moves it planned run; a job on its way to a park is
        // held there as it goes, and its park stops the spindle once resumed.
        const bool parks = retract || stop_spindle || settings_.kind == ControllerKind::Smoothieware;
        pause_job(parks && settings_.kind != ControllerKind::Duet && !on_its_way, on_its_way);
      } else {
        pause_without_job(before);
      }
    }
    freeze_if_resting();
  }

  // A pause of a running job holds it where it is, or lets the moves sent
  // finish and parks it (with `retract`, and always on a Marlin board,
  // which cannot hold); then nothing moves, and with `retract` or
  // `stop_spindle` the spindle stands. A job held `on_its_way` to a park
  // reads "pausing" until it is resumed and parks.
  void pause_job(bool spindle_stops, bool on_its_way) {
    bool ended = false;
    const auto stands = [&](const ControllerSnapshot& s, const json& status) {
      if (key_of(status, "job").is_null()) return ended = true;
      const bool held = s.still && (s.state == virt::CncState::Hold || s.file_paused);
      const bool parked = suspended(status) && s.at_rest;
      return (held || parked) && (!spindle_stops || s.spindle_rpm == 0);
    };
    if (!until_both(stands, kLongGuard)) {
      const ControllerSnapshot now = shot();
      const json status = bench_.device.status();
      return problem(
          fmt::format("pause answered 200, but the job neither holds nor parks{} (controller {}, spindle "
                      "{:g} rpm; the status shows \"{}\", job \"{}\")",
                      spindle_stops ? " with its spindle stopped" : "", described(now), now.spindle_rpm,
                      text_of(key_of(status, "state")), job_state(status)));
    }
    if (ended) return;
    // Held: nothing moves until a step moves it, and the status tells.
    motion_under_way_ = false;
    const ControllerSnapshot now = shot();
    frozen_ = Frozen{now.position, now.segments, step_};
    const auto shows_held = [&](const json& s) {
      return suspended(s) || key_of(s, "job").is_null() || (on_its_way && job_state(s) == "pausing");
    };
    if (!status_shows(shows_held, kGuard)) {
      const json status = bench_.device.status();
      problem(
          fmt::format("pause answered 200 and the controller holds ({}), but the status shows the job \"{}\", "
                      "not paused",
                      described(now), job_state(status)));
    }
  }

  // A pause with no job: a hold, or the jog cancel that a pause of a
  // jogging GRBL is; an alarm that came meanwhile stops the machine its
  // own way. A Marlin board cannot hold: the translator holds its lines
  // back.
  void pause_without_job(const ControllerSnapshot& before) {
    // The hub counts a jog under way until a status report shows it over.
    const bool jogging = grbl_family(settings_.kind) && jog_recent_;
    const bool in_alarm_before = before.state == virt::CncState::Alarm || before.halted;
    const bool held =
        settings_.kind == ControllerKind::Marlin
            ? status_shows([](const json& s) { return is_text(key_of(s, "state"), "hold") || suspended(s); },
                           kLongGuard)
            : until(
                  [&](const ControllerSnapshot& s) {
                    // A Duet board holds a file: one that ends first has nothing left to hold.
                    if (settings_.kind == ControllerKind::Duet && !job_running()) return true;
                    return s.state == virt::CncState::Hold || s.file_paused ||
                           (jogging && s.at_rest && s.state == virt::CncState::Idle) ||
                           (!in_alarm_before && (s.state == virt::CncState::Alarm || s.halted));
                  },
                  kGuard);
    if (!held) {
      const json status = bench_.device.status();
      problem(
          fmt::format("pause answered 200, but the controller does not hold ({}; the status shows \"{}\", job "
                      "\"{}\")",
                      described(shot()), text_of(key_of(status, "state")), job_state(status)));
    }
  }

  void resume() {
    const ControllerSnapshot before = shot();
    const json status = bench_.device.status();
    const bool with_job = !key_of(status, "job").is_null();
    const std::uint64_t acked = job_acked(status);
    const json number = ask("resume_job");
    if (number.is_null()) return freeze_if_resting();
    const Reply reply = call("resume", {{"confirmation", number}});
    reach(fmt::format("resume {} answered {}", phase_words(), reply.status));
    if (reply.status != 200) return freeze_if_resting();
    last_resume_step_ = step_;
    // Only what was held moves on: a hold of a machine at rest, with no
    // job and nothing held back, has nothing to resume.
    if (!before.at_rest || with_job || motion_under_way_) (void)may_move(false);
    if (with_job) return resume_job(before, acked, phase_of(status) == Phase::Parked);
    const bool resumed =
        settings_.kind == ControllerKind::Marlin
            ? status_shows([](const json& s) { return !is_text(key_of(s, "state"), "hold"); }, kGuard)
            : until([](const ControllerSnapshot& s) { return s.state != virt::CncState::Hold && !s.file_paused; },
                    kGuard);
    if (!resumed) problem("resume answered 200, but the controller stays held");
  }

  // A resumed job moves on: its acknowledged lines grow, or the
  // controller moves (out of its hold, back to where the job stopped),
  // or it ends; held on its way to a tool change, it goes on to park
  // there.
  void resume_job(const ControllerSnapshot& before, std::uint64_t acked, bool was_parked) {
    expected_.reset();
    const auto moves_on = [&](const ControllerSnapshot& s, const json& status) {
      if (key_of(status, "job").is_null() || job_acked(status) > acked) return true;
      if (!was_parked && phase_of(status) == Phase::Parked) return true;
      const bool moved = s.segments != before.segments || !near(s.position, before.position, kExact);
      return moved && s.state != virt::CncState::Hold && !s.file_paused;
    };
    if (!until_both(moves_on, kGuard)) {
      const json status = bench_.device.status();
      problem(
          fmt::format("resume answered 200, but the job does not move on: {} lines acknowledged as before, the "
                      "controller {} (spindle {:g} rpm; before the resume {}), the status shows \"{}\", job "
                      "\"{}\"",
                      acked, described(shot()), shot().spindle_rpm, described(before), text_of(key_of(status, "state")),
                      job_state(status)));
    }
  }

  void abort_job() {
    const Reply reply = call("abort_job");
    reach(fmt::format("abort_job {} answered {}", phase_words(), reply.status));
    if (reply.status != 200) return freeze_if_resting();
    // The reset that ends a hold records the part of the move it had run.
    frozen_.reset();
    expected_.reset();
    if (!settle_quietly(kLongGuard)) {
      return problem(fmt::format("abort_job answered 200, but the job does not end with the machine at rest ({})",
                                 bench_.device.status().dump()));
    }
    // The hold was the first half of the stop: the machine is left out of it.
    if (const ControllerSnapshot now = shot(); now.state == virt::CncState::Hold || now.file_paused) {
      problem(
          fmt::format("abort_job answered 200 and the job ended, but the controller stays held ({})", described(now)));
    }
  }

  // ---- Jobs ----
  void job() {
    if (!room_for_a_park()) return;
    // The queue may show the last job running a little after the machine
    // has ended it: a new job started meanwhile would take its place here
    // with the last one's vice still on.
    if (job_ && !job_running()) {
      const auto end = Clock::now() + kGuard;
      while (queue_state(job_->id) == "running" && Clock::now() < end) std::this_thread::sleep_for(20ms);
      watch_job();
    }
    // Some days work in another system than G54, its zero set on the stock
    // first: a job that names none runs, and comes back, in it. (A Marlin
    // board built as shipped has no work systems.)
    if (phase_ == Phase::None && draw_.chance(25) && shot().work_systems) {
      choose_work_system(static_cast<int>(draw_.below(6)));
    }
    // A vice in work coordinates is placed from the work zero, which its
    // user sets on the stock first.
    const bool zoned = draw_.chance(35) && phase_ == Phase::None && zero_here();
    const ControllerSnapshot now = shot();
    const DayJob program = make_day_job(draw_, zoned, now.work_position, towards_middle(now));
    const std::string file = fmt::format("{}-{}.nc", program.tool_change ? "tools" : "rows", step_);
    json body = {{"file", file}, {"gcode", program.gcode}};
    if (!program.project_zones.is_null()) {
      body["project_zones"] = program.project_zones;
      body["zone_tool_diameter"] = 3;
    }
    const Reply queued = send("POST", "/hub/v1/jobs", body.dump());
    log(fmt::format("{}queue {}{} -> {} {}", actor_ == &phone_ ? "phone: " : "", file,
                    program.project_zones.is_null() ? "" : " with a vice zone", queued.status, queued.body));
    if (queued.status != 202) {
      // The first move comes from where the hub last saw the tool, which
      // may lie in a zone.
      if (!refusal(queued) && queued.status != 422) problem("the job was not queued: " + queued.body);
      return;
    }
    const json id = key_of(object_of(queued.body), "id");
    const json number = ask("start_job");
    if (number.is_null()) {
      (void)send("DELETE", fmt::format("/hub/v1/jobs/{}", id.dump()));
      return;
    }
    const std::uint64_t lines_before = shot().lines_executed;
    const bool before = may_move(false);
    const Reply started =
        send("POST", fmt::format("/hub/v1/jobs/{}/start", id.dump()), json{{"confirmation", number}}.dump());
    answered("start", {{"id", id}}, started);
    if (started.status != 200) {
      // The refused job stays waiting: take it out of the queue.
      (void)send("DELETE", fmt::format("/hub/v1/jobs/{}", id.dump()));
      return refused(before);
    }
    if (job_ && queue_state(job_->id) == "running") {
      problem(fmt::format("{} started while {} still runs", file, job_->file));
    }
    job_ = TrackedJob{.id = id,
                      .file = file,
                      .last_point = program.last_point,
                      .started_step = step_,
                      .starter = actor_,
                      .zoned = !program.project_zones.is_null(),
                      .system = shot().work_system,
                      .tool_change_ahead = program.tool_change};
    reach(program.tool_change ? "job with a tool change started" : "job started");
    if (!program.project_zones.is_null()) {
      reach("job with a vice zone started");
      const json shape = program.project_zones[0]["shape"];
      const double x = shape["x"].get<double>(), y = shape["y"].get<double>();
      const double width = shape["width"].get<double>(), height = shape["height"].get<double>();
      vice_ = soak::WatchedZone{"the job's vice", std::min(x, x + width), std::min(y, y + height),
                                std::max(x, x + width), std::max(y, y + height), true};
      watch_zones();
    }
    expected_.reset();
    if (!until([&](const ControllerSnapshot& s) { return s.lines_executed > lines_before; }, kGuard)) {
      problem("the job's start answered 200, but the controller runs none of its lines");
    }
  }

  // Where the top of the travel is unknown (a machine not homed), a park
  // raises the tool 10 mm from where it stands: the user of such a machine
  // starts a job with the tool more than that below the top of its travel,
  // or starts none. Whether the job may be started.
  bool room_for_a_park() {
    constexpr double kBelowTop = -12;
    const ControllerSnapshot now = shot();
    if (phase_ != Phase::None || now.physical[2] <= kBelowTop || key_of(bench_.device.status(), "homed") == true)
      return true;
    const double dz = std::floor((kBelowTop - now.physical[2]) * 8) / 8;
    const bool before = may_move();
    const Reply reply = call("jog", {{"dx", 0}, {"dy", 0}, {"dz", dz}, {"feed", 2000}});
    if (reply.status != 200) {
      refused(before);
      return false;
    }
    if (expected_) expected_ = *expected_ + virt::Vec3{0, 0, dz};
    // The job starts once the status shows the jog over.
    (void)rests(kLongGuard);
    return status_shows([](const json& s) { return is_text(key_of(s, "state"), "idle"); }, kGuard);
  }

  // Work system `index` (0..5 for G54..G59) in force once the hub shows
  // it, as its user sees it, and its zero set where the tool stands.
  void choose_work_system(int index) {
    const std::string line = fmt::format("G{}", 54 + index);
    // Its user types it on a machine out of alarm.
    if (const ControllerSnapshot now = shot(); now.state == virt::CncState::Alarm || now.halted) return;
    if (!lines_sent("command", {{"line", line}}, line)) return;
    const auto end = Clock::now() + kGuard;
    json view = bench_.device.get("/hub/v1/view");
    while (!is_text(key_of(view, "wcs"), line) && Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      view = bench_.device.get("/hub/v1/view");
    }
    // A controller in alarm refuses the line (its error comes after the
    // 200): nothing to judge then.
    if (!is_text(key_of(view, "wcs"), line) && shot().work_system == index) {
      return problem(fmt::format("\"{}\" answered 200, but the hub shows {} in force (the controller {})", line,
                                 key_of(view, "wcs").dump(), 54 + shot().work_system));
    }
    if (shot().work_system != index) return log(fmt::format("{} refused by the controller", line));
    if (zero_here()) reach(fmt::format("job about to start in {}", line));
  }

  // The work zero of every axis set where the tool stands; whether the
  // controller shows it.
  bool zero_here() {
    const Reply reply = call("zero", {{"x", true}, {"y", true}, {"z", true}});
    if (reply.status != 200) return false;
    return until([](const ControllerSnapshot& s) { return near(s.work_position, virt::Vec3{}, kExact); }, kGuard);
  }

  void soft_reset() {
    const ControllerSnapshot before = shot();
    const Reply reply = call("soft_reset");
    if (reply.status == 200) {
      if (!before.at_rest || motion_under_way_) expected_.reset();
      // Marlin's quick stop does not recall a move already on the wire: the
      // board runs it after the stop, until the stop that follows it.
      if (settings_.kind != ControllerKind::Marlin) motion_under_way_ = false;
      // The reset that ends a hold records the part of the move it had
      // run, once it reaches the controller.
      frozen_.reset();
      (void)rests(kGuard);
    }
    freeze_if_resting();
  }

  // ---- Console lines and macros ----
  // Where the controller reads no line while held (GRBL and its kin) or
  // its translator keeps every line until the resume (Marlin), a line
  // answered 200 in a hold would run only at the resume.
  bool holds_lines(const ControllerSnapshot& s) const {
    if (grbl_family(settings_.kind)) return s.state == virt::CncState::Hold;
    if (settings_.kind == ControllerKind::Marlin) return is_text(key_of(bench_.device.status(), "state"), "hold");
    return false;
  }

  // Sends console lines by `op`; whether they were answered 200.
  bool lines_sent(std::string_view op, const json& args, std::string_view lines) {
    const bool held_before = holds_lines(shot());
    const Reply reply = call(op, args);
    if (held_before) reach(fmt::format("{} in a hold answered {}", op, reply.status));
    if (reply.status == 200 && held_before && holds_lines(shot())) {
      problem(
          fmt::format("{} of \"{}\" answered 200 while the controller holds: {} reads no line there, and would "
                      "run it only at the resume",
                      op, lines, soak::kind_name(settings_.kind)));
    }
    return reply.status == 200;
  }

  void console() {
    std::string_view line = kConsoleLines[draw_.below(std::size(kConsoleLines))];
    if (line.starts_with("G92") && rest_unchecked()) line = "$G";
    const std::uint32_t other = draw_.below(100);
    if (in_pause_park() && other < 50) {
      line = kOffsetLines[draw_.below(std::size(kOffsetLines))];
      const Reply reply = call("command", {{"line", line}});
      refused_in_pause_park(fmt::format("the console line \"{}\"", line), reply);
      return freeze_if_resting();
    }
    // Another work system chosen in a park: the job comes back in its own.
    if (job_ && !job_->zoned && suspended(bench_.device.status()) && other < 70 && shot().work_systems) {
      const std::string system = fmt::format("G{}", 54 + draw_.below(6));
      const bool held_before = holds_lines(shot());
      if (lines_sent("command", {{"line", system}}, system) && !held_before) {
        reach(fmt::format("another work system typed {} answered 200", phase_words()));
      }
      return freeze_if_resting();
    }
    const bool moves = line.find("G0") != std::string_view::npos;
    // A line that moves nothing leaves what the steps before set going.
    if (!moves) {
      if (lines_sent("command", {{"line", line}}, line) && line.starts_with("G92") &&
          settings_.kind == ControllerKind::Marlin) {
        await_console_zero();
      }
      return freeze_if_resting();
    }
    const bool before = may_move();
    if (lines_sent("command", {{"line", line}}, line)) return expected_.reset();
    refused(before);
  }

  // "G92 X0" is answered once the hub has taken it; on Marlin it reaches
  // the board behind the lines ahead of it, among them a wait for the moves
  // (M400) that the hub holds on a board reading a STOP in turn until the
  // planner has run dry. A job drawn from the work frame before it would
  // cut where the frame no longer is: the next steps see the zero made.
  void await_console_zero() {
    if (is_text(key_of(bench_.device.status(), "state"), "hold")) return;  // kept until the resume
    const auto end = Clock::now() + kGuard;
    while (Clock::now() < end) {
      const ControllerSnapshot s = shot();
      if (s.at_rest && std::fabs(s.work_position[0]) < kExact) return;
      std::this_thread::sleep_for(10ms);
    }
  }

  void macro() {
    const bool moves = draw_.chance(50);
    const std::string_view commands = moves ? "G91 G0 X1 Y1\nG90" : "G4 P0.1\nG90";
    if (!moves) {
      (void)lines_sent("run_macro", {{"name", "Wait"}, {"commands", commands}}, commands);
      return freeze_if_resting();
    }
    const bool before = may_move();
    if (lines_sent("run_macro", {{"name", "Corner"}, {"commands", commands}}, commands)) return expected_.reset();
    refused(before);
  }

  // ---- Rest: the hub shows the controller as it is ----
  void settle() {
    log("settle");
    if (!rests(kLongGuard) || !rests_past_a_held_line()) {
      const json status = bench_.device.status();
      return problem(fmt::format("the controller never came to rest ({}; the status shows \"{}\", job \"{}\")",
                                 described(shot()), text_of(key_of(status, "state")), job_state(status)));
    }
    watch_job();
    // Marlin's translator holds a board that cannot hold by keeping the
    // lines it has not sent: a jog answered before the pause runs at the
    // resume.
    const bool held_back =
        settings_.kind == ControllerKind::Marlin && is_text(key_of(bench_.device.status(), "state"), "hold");
    const bool no_job = !job_running();
    if (no_job && !held_back) motion_under_way_ = false;
    const ControllerSnapshot now = shot();
    // A job held or still running moves on later, and so does a move held
    // by a board that holds a jog rather than cancel it.
    const bool over = no_job && now.at_rest && !held_back;
    if (over && expected_ && !near(now.position, *expected_, kExact)) {
      problem(fmt::format("the machine rests at {}, where the steps answered 200 lead to {}", vec_text(now.position),
                          vec_text(*expected_)));
    }
    expected_ = over ? std::optional(now.position) : std::nullopt;
    check_shown(now);
    jog_recent_ = false;
    user_moved_ = false;
    freeze_if_resting();
  }

  // A board that reads a STOP in turn is sent a job's spindle, coolant or
  // dwell line only once the hub reckons its planner has run dry: the
  // machine rests a while, the job running, before that line reaches it.
  // The rest counts once the line has run, or the job has ended. Just
  // after a resume the status may still show the park's "idle": a job
  // the status shows running counts whatever the state.
  bool rests_past_a_held_line() {
    if (!reads_stop_in_turn(settings_)) return true;
    const auto end = Clock::now() + kLongGuard;
    std::uint64_t lines = shot().lines_executed;
    const auto holds_a_line = [&] {
      const json status = bench_.device.status();
      return job_state(status) == "running" ||
             (!key_of(status, "job").is_null() && is_text(key_of(status, "state"), "run"));
    };
    while (holds_a_line()) {
      if (shot().lines_executed != lines) {
        if (!rests(kLongGuard)) return false;
        lines = shot().lines_executed;
      }
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // A while of watching the job run.
  void watch() {
    const auto wait = std::chrono::milliseconds(200 + draw_.below(800));
    log(fmt::format("watch {} ms", wait.count()));
    std::this_thread::sleep_for(wait);
  }

  // The status shows the resting controller's state, positions and spindle.
  void check_shown(const ControllerSnapshot& now) {
    const bool compare_state = now.state == virt::CncState::Idle || now.state == virt::CncState::Alarm || now.halted ||
                               (grbl_family(settings_.kind) && now.state == virt::CncState::Hold);
    // Marlin's translator holds the lines of a board that cannot hold; a
    // Duet board's paused file (its in-file pause, or a hold at rest)
    // leaves its motion core idle.
    const bool translator_hold = (settings_.kind == ControllerKind::Marlin ||
                                  (settings_.kind == ControllerKind::Duet && now.file_paused)) &&
                                 now.state == virt::CncState::Idle;
    const auto state_ok = [&](const json& shown) {
      return !compare_state || is_text(shown, state_word(now)) || (translator_hold && is_text(shown, "hold"));
    };
    // A halted Marlin board answers nothing: the status keeps where it last
    // reported.
    const bool reports = !(settings_.kind == ControllerKind::Marlin && now.halted);
    // A Marlin or Smoothieware board that restarted by itself has lost its
    // work offsets: the status shows the work position unknown until the
    // machine is homed or zeroed again.
    const bool may_forget = settings_.kind == ControllerKind::Marlin || settings_.kind == ControllerKind::Smoothieware;
    const auto work_shown = [&](const json& s) {
      const json& work = key_of(s, "work");
      if (work.is_null() && may_forget && key_of(s, "homed") == false) return true;
      return shows(work, now.work_position);
    };
    const json status = bench_.device.status_until(
        [&](json& s) {
          return state_ok(key_of(s, "state")) &&
                 (!reports || (shows(key_of(s, "machine"), now.position) && work_shown(s))) &&
                 (now.state == virt::CncState::Hold || is_text(key_of(s, "spindle"), spindle_word(now)));
        },
        kGuard);
    if (!state_ok(key_of(status, "state"))) {
      problem(fmt::format("the status shows \"{}\", the controller is {}", text_of(key_of(status, "state")),
                          described(now)));
    }
    if (reports && (!shows(key_of(status, "machine"), now.position) || !work_shown(status))) {
      problem(fmt::format("the status shows the machine at {}, work {}; the controller stands at {}, work {}",
                          key_of(status, "machine").dump(), key_of(status, "work").dump(), vec_text(now.position),
                          vec_text(now.work_position)));
    }
    if (now.state != virt::CncState::Hold && !is_text(key_of(status, "spindle"), spindle_word(now))) {
      problem(fmt::format("the status shows the spindle \"{}\", the controller's is {}",
                          text_of(key_of(status, "spindle")), spindle_word(now)));
    }
  }

  // ---- STOP, the recovery the kind needs, and a 1 mm jog ----
  void stop() {
    watch_job();
    // The STOP is judged at real speed: from just before its request until
    // the controller stands still, the controller's time runs at 1x, so
    // that the 0.5 s it is given from the request are 0.5 s of real time
    // for the hub's whole way (the request, the reset it writes, the
    // controller reading it). At the day's speed they would be 16.7 ms,
    // which a hub under ThreadSanitizer on two cores cannot keep; a reset
    // that goes a second late still fails.
    controller_.set_speed_factor(1);
    // The controller's own time as the request leaves.
    controller_.mark_turns();
    const ControllerSnapshot asked = shot();
    const Reply reply = send("POST", "/hub/v1/stop");
    if (reply.status == 200) acted_at_ = Clock::now();
    reach(fmt::format("STOP {}", phase_words()));
    log(fmt::format("{}STOP -> {} {}", actor_ == &phone_ ? "phone: " : "", reply.status, reply.body));
    if (reply.status != 200) {
      controller_.set_speed_factor(settings_.speed_factor);
      problem(fmt::format("STOP answered {}: {}", reply.status, reply.body));
      return freeze_if_resting();
    }
    frozen_.reset();
    expected_.reset();
    motion_under_way_ = false;
    stands_still_after(asked);
    controller_.set_speed_factor(settings_.speed_factor);
    if (job_) (void)forget_job();
    if (!rests(kLongGuard)) return problem("after the STOP the controller never came to rest");
    freeze_if_resting();
    check_frozen();
    recover();
    const json idle =
        bench_.device.status_until([](json& s) { return is_text(key_of(s, "state"), "idle"); }, kLongGuard);
    if (!is_text(key_of(idle, "state"), "idle") || shot().state != virt::CncState::Idle || shot().halted) {
      return problem(
          fmt::format("after the STOP and its recovery the machine is not idle: status \"{}\", controller {}",
                      text_of(key_of(idle, "state")), described(shot())));
    }
    const ControllerSnapshot before = shot();
    const double dx = towards_middle(before)[0];
    (void)may_move();
    // The hub may still be reading the restarted controller: a refusal
    // moves nothing, and the jog is asked again.
    const auto end = Clock::now() + kGuard;
    const json jog = {{"dx", dx}, {"dy", 0}, {"dz", 0}, {"feed", 1000}};
    Reply jogged = call("jog", jog);
    while (jogged.status == 409 && Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      if (shot().position != before.position) break;
      jogged = call("jog", jog);
    }
    if (jogged.status != 200) return problem("after the STOP and its recovery a 1 mm jog is refused: " + jogged.body);
    jog_recent_ = true;
    // The hub sends the jog once the restarted controller has answered what
    // it asks it first: the controller may rest a while before it gets it.
    (void)until([&](const ControllerSnapshot& s) { return s.position != before.position; }, kGuard);
    if (!settle_quietly(kLongGuard)) return problem("after the 1 mm jog the controller never came to rest");
    const virt::Vec3 moved = shot().position - before.position;
    if (!near(moved, virt::Vec3{dx, 0, 0}, kExact)) {
      problem(fmt::format("after the STOP and its recovery a jog of {:g} mm in X moved the machine by {}", dx,
                          vec_text(moved)));
    }
    expected_ = shot().position;
    freeze_if_resting();
  }

  // From the STOP's request the controller stands still within
  // kStopStillMs of its own time, which runs at real speed meanwhile: the
  // hub's part, the request's way to the controller included, counts as
  // the machine's slowing down does. A served controller that had no turn
  // for long lets its time run on in one piece: then the time may be the
  // harness's own, and the STOP is not judged.
  void stands_still_after(const ControllerSnapshot& asked) {
    if (!until([](const ControllerSnapshot& s) { return s.still; }, kLongGuard)) {
      return problem(fmt::format("the controller still moves long after the STOP ({})", described(shot())));
    }
    const ControllerSnapshot still = shot();
    const double taken = std::max(0.0, still.moved_at_ms - asked.clock_ms);
    const double late_turn = std::chrono::duration<double, std::milli>(still.longest_turn_gap).count();
    // The job's depth is in its own work system, in force while it runs.
    const double above = job_ ? asked.work_position[2] - job_->last_point[2] : 0;
    const double within = stop_still_within_ms(settings_, above);
    if (taken <= within) {
      const double row_within = stop_still_within_ms(settings_);
      const std::string bucket = taken <= 50           ? "50 ms of its time"
                                 : taken <= 100        ? "100 ms of its time"
                                 : taken <= 250        ? "250 ms of its time"
                                 : taken <= 500        ? "500 ms of its time"
                                 : taken <= row_within ? fmt::format("{:.0f} ms of its time", row_within)
                                                       : std::string("the job's way down after a resume");
      return reach(fmt::format("STOP {}{}: the controller still within {}", phase_words(),
                               reads_stop_in_turn(settings_) ? " read in turn" : "", bucket));
    }
    if (late_turn > kLateTurnMs) {
      log(fmt::format("STOP not judged: the served controller had no turn for {:.0f} ms of its time", late_turn));
      return reach("STOP not judged: the served controller came late");
    }
    problem(fmt::format(
        "the controller still moved {:.0f} ms of its time after the STOP was asked ({} then), where it stands still "
        "within {:.0f} ms",
        taken, described(asked), within));
  }

  // What the docs ask of the user after a STOP, per kind.
  void recover() {
    if (settings_.kind == ControllerKind::Marlin) {
      // Halted until its reset button is pressed.
      if (until([](const ControllerSnapshot& s) { return s.halted; }, kGuard)) {
        log("the board's reset button pressed");
        controller_.press_reset_button();
        // The board starts again where its carriage stands, its position
        // lost: the machine must be homed again, and the status says so.
        if (!status_shows([](const json& s) { return key_of(s, "homed") == false; }, kGuard)) {
          problem(
              "the Marlin board restarted by its reset button, its position lost, but the status still shows the "
              "machine homed");
        }
      }
      if (zoned_) home_after_stop();
      return;
    }
    if (settings_.kind != ControllerKind::Duet) unlock_after_stop();  // a Duet board restarts by itself
    if (settings_.kind == ControllerKind::Duet) {
      // Until the hub has read the board's emergency stop, its status
      // still shows the machine idle, and homed, as before the STOP: the
      // day went on while the board was halted (seed 566 under load), or
      // judged homing not needed, and every jog after the restart was
      // refused for the zones (seed 144). The board restarts by itself and
      // loses its position; once the status shows that, homing brings it
      // back.
      (void)until([](const ControllerSnapshot& s) { return !s.halted && s.state == virt::CncState::Idle; },
                  kLongGuard);
      if (zoned_) (void)status_shows([](const json& s) { return key_of(s, "homed") == false; }, kGuard);
    }
    if (zoned_) home_after_stop();
  }

  // GRBL and its kin, and Smoothieware: an alarm that unlock ends; the
  // controller may first be restarting.
  void unlock_after_stop() {
    const auto end = Clock::now() + kLongGuard;
    for (;;) {
      const json status = bench_.device.status();
      if (is_text(key_of(status, "state"), "idle") && !shot().halted && shot().state == virt::CncState::Idle) return;
      if (is_text(key_of(status, "state"), "alarm")) {
        const Reply reply = call("unlock");
        if (reply.status == 200) return;
      }
      if (Clock::now() > end) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The keep-out zones refuse every move until a machine whose position
  // the STOP lost is homed again.
  void home_after_stop() {
    const auto end = Clock::now() + kLongGuard;
    json status = bench_.device.status_until([](json& s) { return is_text(key_of(s, "state"), "idle"); }, kLongGuard);
    while (key_of(status, "homed") != true && Clock::now() < end) {
      const ControllerSnapshot before = shot();
      const Reply reply = call("home");
      if (reply.status == 200) {
        (void)until([&](const ControllerSnapshot& s) { return s.homing_moves != before.homing_moves && s.at_rest; },
                    kLongGuard);
      } else {
        std::this_thread::sleep_for(100ms);
      }
      status = bench_.device.status_until(
          [](json& s) { return key_of(s, "homed") == true && is_text(key_of(s, "state"), "idle"); }, kGuard);
    }
  }

  const DaySettings& settings_;
  const bool zoned_;  // the profile has a keep-out zone
  ServedController& controller_;
  Actor bench_;
  Actor phone_;
  Actor* actor_ = &bench_;
  DayOutcome& outcome_;
  const std::uint32_t seed_;
  Draw acts_;
  Draw draw_;
  int step_ = 0;
  Phase phase_ = Phase::None;           // as the step began
  std::string job_kind_;                // the status's job state then ("paused", …)
  bool alarm_ = false;                  // the machine in alarm then
  bool homed_ = false;                  // the status showed it homed then
  bool held_ = false;                   // the controller held then
  bool busy_ = false;                   // a move of the user's under way then
  // When a step last moved, shifted or reset the machine (answered 200).
  Clock::time_point acted_at_{};
  bool restarted_ = false;  // a start refused for a board that restarted by itself, not homed since
  std::optional<virt::Vec3> expected_;  // where the steps answered 200 leave the machine, when known
  std::optional<Frozen> frozen_;
  std::optional<TrackedJob> job_;
  bool job_moved_before_ = false;  // the job's moved_since_seen before the step under way
  std::uint32_t switch_hits_ = 0;
  std::uint32_t zone_entries_ = 0;
  std::vector<soak::WatchedZone> machine_zones_;
  std::optional<soak::WatchedZone> vice_;  // the job's, in work coordinates
  int last_resume_step_ = 0;
  bool motion_under_way_ = false;
  // A jog (go_to moves by jogs on GRBL and its kin) answered 200 since the
  // status last showed the machine at rest.
  bool jog_recent_ = false;
  // A move of the user's (a jog, a go_to, a homing, a probe, a moving line)
  // answered 200 since the last settle, and what it was before the step.
  bool user_moved_ = false;
  bool user_moved_before_ = false;
};

// Whether the day's board counts X and Y up from 0 at their switches:
// The machine of the day: the served controller's, with what a day needs
// of the hub.
profiles::DeviceProfile day_profile(const DaySettings& settings, bool zoned) {
  auto profile = soak::soak_profile(settings.kind, channel_of(settings));
  // The hub pauses at every tool change, whichever board: the day jogs,
  // zeros and probes there.
  profile.tool_change = profiles::ToolChange::pause_m0;
  // A short spin-up after a resume that restarts the spindle.
  profile.spindle_warmup = 0.5;
  // The profile says where the board counts, as its user aligns it.
  profile.negative_machine_space = !counts_up_from_zero(settings);
  if (zoned) {
    // A clamp in the corner of the travel away from the switches, which
    // the day's moves keep clear of: the keep-out checks are on (a paused
    // job's resume among them).
    profiles::KeepOutZone clamp;
    clamp.name = "clamp";
    clamp.shape = profiles::ZoneShape{clamp_of(settings)};
    profile.keep_out = {clamp};
  }
  return profile;
}

}  // namespace

DayOutcome run_day(const DaySettings& settings) {
  DayOutcome outcome;
  const bool from_zero_up = counts_up_from_zero(settings);
  const auto build = [&](virt::SimSetup& setup) {
    if (settings.kind == ControllerKind::GrblHal && from_zero_up) setup.settings.emplace_back(22, "9");
    setup.marlin = marlin_build(settings);
  };
  ServedController controller(settings.kind, settings.speed_factor, build, channel_of(settings));
  if (!controller.serving()) {
    outcome.problems.push_back("the simulated controller could not be served");
    return outcome;
  }
  // Every other day the machine has a keep-out zone, which needs it homed.
  const bool zoned = settings.seed % 2 == 0;
  const hub::testing::TempFolder folder;
  folder.write("machine.json", codec::machine_file_text(day_profile(settings, zoned)));
  hub::testing::RunningHub hub(
      {"--reseau", controller.address(), "--profil", (folder.path() / "machine.json").string()},
      hub::testing::kEnglish);
  if (!hub.started()) {
    outcome.problems.push_back("the hub did not start");
    return outcome;
  }
  const Device bench(hub, "bench", "Bench");
  Device phone(hub, "phone", "Phone");
  phone.connect_from("127.0.0.2");
  json status = bench.status_until(
      [](json& s) { return is_text(key_of(s, "link"), "connected") && key_of(s, "state").is_string(); }, 20s);
  if (!is_text(key_of(status, "state"), "idle")) {
    (void)bench.call("unlock");
    status = bench.status_until([](json& s) { return is_text(key_of(s, "state"), "idle"); }, 20s);
  }
  if (zoned && is_text(key_of(status, "state"), "idle")) {
    (void)bench.call("home");
    status = bench.status_until(
        [](json& s) { return key_of(s, "homed") == true && is_text(key_of(s, "state"), "idle"); }, 30s);
  }
  if (!is_text(key_of(status, "state"), "idle") || (zoned && key_of(status, "homed") != true)) {
    outcome.problems.push_back("the machine never became ready: " + status.dump());
    return outcome;
  }
  Day(settings, zoned, controller, bench, phone, outcome).run();
  // Not the hub's doing, but it tells why a day run beside other tests
  // may read oddly.
  if (const std::uint32_t others = controller.snapshot().turned_away; others > 0) {
    outcome.steps.push_back(
        fmt::format("the simulated controller turned away {} connection(s) of another program", others));
  }
  return outcome;
}

std::string day_report(const DaySettings& settings, const DayOutcome& outcome) {
  const std::string refusals =
      outcome.unexpected_refusals.empty()
          ? std::string()
          : fmt::format("\nrefusals the day did not expect:\n  {}", fmt::join(outcome.unexpected_refusals, "\n  "));
  return fmt::format("{} day of seed {} ({} steps{}{}):\n{}{}\nsteps:\n{}", soak::kind_name(settings.kind),
                     settings.seed, settings.steps,
                     reads_stop_in_turn(settings) ? ", without the emergency parser" : "",
                     channel_of(settings) == soak::Channel::WebSocket ? ", over its WebSocket" : "",
                     fmt::join(outcome.problems, "\n"), refusals, fmt::join(outcome.steps, "\n"));
}

}  // namespace vemro::days
