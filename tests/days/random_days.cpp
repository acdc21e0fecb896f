#include "days/random_days.hpp"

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
// Marlin reports positions to 2 decimals.
constexpr double kShownPrecision = 0.0051;
// The steps' lengths are multiples of 1/8 mm, exact in binary.
constexpr double kExact = 1e-6;

bool grbl_family(ControllerKind kind) {
  return kind == ControllerKind::Grbl || kind == ControllerKind::GrblHal || kind == ControllerKind::FluidNc;
}

bool is_text(const json& value, std::string_view text) { return value.is_string() && value.get<std::string>() == text; }

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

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
  if (!status.contains("job") || !status["job"].is_object()) return {};
  const json& state = status["job"]["state"];
  return state.is_object() ? text_of(state.value("kind", json())) : text_of(state);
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

// A small deterministic generator, the same everywhere.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  std::uint32_t below(std::uint32_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>((state_ >> 11) % n);
  }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  // A multiple of 1/8 from `low` to `high` eighths.
  double eighths(std::uint32_t low, std::uint32_t high) { return (low + below(high - low + 1)) / 8.0; }

 private:
  std::uint64_t state_;
};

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
};

struct Weighted {
  Act act;
  std::uint32_t weight;
};

constexpr Weighted kActs[] = {
    {Act::Jog, 20},   {Act::GoTo, 4},      {Act::Home, 4},    {Act::Unlock, 5},   {Act::Zero, 6},
    {Act::ProbeZ, 3}, {Act::Pause, 8},     {Act::Resume, 8},  {Act::AbortJob, 4}, {Act::Job, 6},
    {Act::Stop, 3},   {Act::SoftReset, 2}, {Act::Console, 8}, {Act::Macro, 4},    {Act::Settle, 8},
};

Act draw_act(Draw& draw) {
  std::uint32_t total = 0;
  for (const Weighted& w : kActs) total += w.weight;
  std::uint32_t pick = draw.below(total);
  for (const Weighted& w : kActs) {
    if (pick < w.weight) return w.act;
    pick -= w.weight;
  }
  return Act::Settle;
}

// Console lines a user types: queries, modes, a dwell, a relative move
// (away from the corner where every kind homes).
constexpr std::string_view kConsoleLines[] = {"$G", "G4 P0.2", "M5", "G91 G0 X1 Y0.5", "G90", "$#", "G92 X0"};

// A square cut around where the tool stands, spindle on, ending where it began.
// Towards +X +Y first: away from the corner where every kind homes.
constexpr std::string_view kJob = "G21 G91\nM3 S1000\nG1 X3 F900\nG1 Y3\nG1 X-3\nG1 Y-3\nM5\nG90\n";

// Whether an answer is a refusal the hub may give (the user asked at the
// wrong moment); anything else but 200 is a fault.
bool refusal(const Reply& reply) { return reply.status == 409 || reply.status == 400 || reply.status == 403; }

class Day {
 public:
  Day(const DaySettings& settings, ServedController& controller, const Device& owner, DayOutcome& outcome)
      : settings_(settings),
        controller_(controller),
        owner_(owner),
        outcome_(outcome),
        // Each kind has days of its own.
        draw_(settings.seed * 8 + static_cast<std::uint32_t>(settings.kind)) {}

  void run() {
    expected_ = controller_.snapshot().position;
    for (step_ = 1; step_ <= settings_.steps; ++step_) {
      check_frozen();
      one_step(draw_act(draw_));
      const auto pause = std::chrono::milliseconds(draw_.below(4) == 0 ? 0 : draw_.below(300));
      std::this_thread::sleep_for(pause);
    }
    step_ = settings_.steps + 1;
    log("end: settle, then STOP");
    check_frozen();
    settle();
    stop();
  }

 private:
  // ---- Bookkeeping ----
  void log(std::string text) { outcome_.steps.push_back(fmt::format("{:>3}: {}", step_, text)); }
  // A problem, with the hub's latest console lines, which tell what it did.
  void problem(std::string text) {
    const json view = owner_.get("/hub/v1/view?since=0");
    std::vector<std::string> lines;
    if (view.contains("console") && view["console"].is_array()) {
      for (const json& line : view["console"]) lines.push_back(text_of(line.value("text", json())));
    }
    const std::size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
    outcome_.problems.push_back(
        fmt::format("step {}: {}\n    console: {}", step_, text,
                    fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), " | ")));
  }

  Reply call(std::string_view op, const json& args = json::object()) {
    const Reply reply = owner_.call(op, args);
    answered(op, args, reply);
    return reply;
  }
  void answered(std::string_view op, const json& args, const Reply& reply) {
    log(fmt::format("{} {} -> {} {}", op, args.dump(), reply.status, reply.body));
    if (reply.status != 200 && !refusal(reply))
      problem(fmt::format("{} answered {}: {}", op, reply.status, reply.body));
  }

  // A confirmation number asked for `action`.
  json ask(std::string_view action) { return object_of(owner_.call("ask", {{"action", action}}).body)["result"]["id"]; }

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

  // The controller at rest twice, 100 ms apart, having done nothing
  // between: whatever the hub had sent has arrived and run.
  bool rests(std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    for (;;) {
      const ControllerSnapshot first = shot();
      if (first.still) {
        std::this_thread::sleep_for(100ms);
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
    return done(owner_.status_until([&](json& s) { return done(s); }, limit));
  }

  bool job_running() {
    const json status = owner_.status();
    return !status.contains("job") || !status["job"].is_null();
  }

  // ---- Nothing moves unasked ----
  // From a step that asks for no motion, sent with the machine at rest
  // and nothing under way, until the next step that may move it.
  struct Frozen {
    virt::Vec3 position;
    std::uint64_t segments;
    int since_step;
  };

  // Before a step that may move the machine; what the step returns is
  // given back to refused().
  bool may_move() {
    frozen_.reset();
    return std::exchange(motion_under_way_, true);
  }
  // A step that may have moved the machine was refused: nothing of it moves.
  void refused(bool under_way_before) {
    motion_under_way_ = under_way_before;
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

  // ---- Steps ----
  void one_step(Act act) {
    switch (act) {
      case Act::Jog: return jog();
      case Act::GoTo: return go_to();
      case Act::Home: return home();
      case Act::Unlock: return unlock();
      case Act::Zero: return zero();
      case Act::ProbeZ: return probe_z();
      case Act::Pause: return pause();
      case Act::Resume: return resume();
      case Act::AbortJob: return abort_job();
      case Act::Job: return job();
      case Act::Stop: return stop();
      case Act::SoftReset: return soft_reset();
      case Act::Console: return console();
      case Act::Macro: return macro();
      case Act::Settle: return settle();
    }
  }

  // A step of 1/8 mm multiples, towards the middle of a box the carriage
  // keeps well inside its switches and above the stock.
  virt::Vec3 jog_step(const ControllerSnapshot& now) {
    virt::Vec3 step{};
    const double low[] = {-250, -250, -14};
    const double high[] = {-50, -50, -2};
    for (int axis = 0; axis < 3; ++axis) {
      if (draw_.chance(axis == 2 ? 30 : 60)) {
        const double size = axis == 2 ? draw_.eighths(1, 8) : draw_.eighths(2, 24);
        const double middle = (low[axis] + high[axis]) / 2;
        step[axis] = now.physical[axis] > middle ? -size : size;
      }
    }
    if (step == virt::Vec3{}) step[0] = now.physical[0] > -150 ? -1 : 1;
    return step;
  }

  void jog() {
    const virt::Vec3 step = jog_step(shot());
    const bool before = may_move();
    const Reply reply = call("jog", {{"dx", step[0]}, {"dy", step[1]}, {"dz", step[2]}, {"feed", 2000}});
    if (reply.status != 200) return refused(before);
    jog_recent_ = true;
    if (expected_) expected_ = *expected_ + step;
  }

  void go_to() {
    const double x = -draw_.eighths(400, 2000);
    const double y = -draw_.eighths(400, 2000);
    const double z = -draw_.eighths(16, 80);
    const bool before = may_move();
    const Reply reply = call("go_to", {{"x", x}, {"y", y}, {"z", z}, {"machine", true}, {"feed", 3000}});
    if (reply.status == 200) {
      jog_recent_ = true;
      const json target = object_of(reply.body)["result"]["machine_target"];
      if (target.is_array() && target.size() == 3) {
        expected_ = virt::Vec3{target[0].get<double>(), target[1].get<double>(), target[2].get<double>()};
      } else {
        problem("go_to answered 200 without its machine target: " + reply.body);
        expected_.reset();
      }
    } else {
      refused(before);
    }
  }

  void home() {
    const bool before = may_move();
    const Reply reply = call("home");
    if (reply.status != 200) return refused(before);
    expected_.reset();
    if (!until(
            [](const ControllerSnapshot& s) {
              return s.homed == std::array{true, true, true} && s.at_rest;
            },
            kLongGuard)) {
      problem("home answered 200, but the controller did not home every axis");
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
    const Reply reply = call("zero", args);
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
    const Reply reply = call("probe_z", {{"travel", 40}, {"feed", 300}, {"thickness", thickness}});
    if (reply.status != 200) return refused(before);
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

  void pause() {
    const ControllerSnapshot before = shot();
    const bool with_job = job_running();
    const Reply reply = call("pause");
    if (reply.status == 200) {
      if (!before.at_rest || motion_under_way_) expected_.reset();
      // A hold, or the jog cancel that a pause of a jogging GRBL is; an
      // alarm that came meanwhile stops the machine its own way. A Marlin
      // board cannot hold: the translator holds its lines back, and a job
      // finishes the moves the board has and parks.
      // The hub counts a jog under way until a status report shows it over.
      const bool jogging = grbl_family(settings_.kind) && jog_recent_;
      const bool in_alarm_before = before.state == virt::CncState::Alarm || before.halted;
      const bool held =
          settings_.kind == ControllerKind::Marlin
              ? status_shows([](const json& s) { return is_text(s["state"], "hold") || job_state(s) == "paused"; },
                             kLongGuard)
              : until(
                    [&](const ControllerSnapshot& s) {
                      // A Duet board holds a file: one that ends first has nothing left to hold.
                      if (settings_.kind == ControllerKind::Duet && with_job && !job_running()) return true;
                      return s.state == virt::CncState::Hold || s.file_paused ||
                             (jogging && s.at_rest && s.state == virt::CncState::Idle) ||
                             (!in_alarm_before && (s.state == virt::CncState::Alarm || s.halted));
                    },
                    kGuard);
      if (!held) {
        const json status = owner_.status();
        problem(fmt::format("pause answered 200, but the controller does not hold ({}; the status shows \"{}\", job "
                            "\"{}\")",
                            described(shot()), text_of(status["state"]), job_state(status)));
      }
    }
    freeze_if_resting();
  }

  void resume() {
    const ControllerSnapshot before = shot();
    const bool with_job = job_running();
    const json number = ask("resume_job");
    const json args = {{"confirmation", number}};
    const Reply reply = call("resume", args);
    if (reply.status == 200) {
      // Only what was held moves on: a hold of a machine at rest, with no
      // job and nothing held back, has nothing to resume.
      if (!before.at_rest || with_job || motion_under_way_) (void)may_move();
      const bool resumed =
          settings_.kind == ControllerKind::Marlin
              ? status_shows([](const json& s) { return !is_text(s["state"], "hold") && job_state(s) != "paused"; },
                             kGuard)
              : until([](const ControllerSnapshot& s) { return s.state != virt::CncState::Hold && !s.file_paused; },
                      kGuard);
      if (!resumed) {
        problem("resume answered 200, but the controller stays held");
      }
    }
    freeze_if_resting();
  }

  void abort_job() {
    const Reply reply = call("abort_job");
    if (reply.status != 200) return freeze_if_resting();
    expected_.reset();
    if (!settle_quietly(kLongGuard)) {
      problem(fmt::format("abort_job answered 200, but the job does not end with the machine at rest ({})",
                          owner_.status().dump()));
    }
  }

  void job() {
    const Reply queued =
        owner_.send("POST", "/hub/v1/jobs", json{{"file", "square.nc"}, {"gcode", std::string(kJob)}}.dump());
    log(fmt::format("queue square.nc -> {} {}", queued.status, queued.body));
    if (queued.status != 202) {
      if (!refusal(queued)) problem("the job was not queued: " + queued.body);
      return;
    }
    const json id = object_of(queued.body)["id"];
    const json number = ask("start_job");
    const std::uint64_t lines_before = shot().lines_executed;
    const bool before = may_move();
    const Reply started =
        owner_.send("POST", fmt::format("/hub/v1/jobs/{}/start", id.dump()), json{{"confirmation", number}}.dump());
    answered("start", {{"id", id}}, started);
    if (started.status != 200) {
      // The refused job stays waiting: take it out of the queue.
      (void)owner_.send("DELETE", fmt::format("/hub/v1/jobs/{}", id.dump()));
      return refused(before);
    }
    expected_.reset();
    if (!until([&](const ControllerSnapshot& s) { return s.lines_executed > lines_before; }, kGuard)) {
      problem("the job's start answered 200, but the controller runs none of its lines");
    }
  }

  void soft_reset() {
    const ControllerSnapshot before = shot();
    const Reply reply = call("soft_reset");
    if (reply.status == 200 && (!before.at_rest || motion_under_way_)) expected_.reset();
    // Marlin's quick stop does not recall a move already on the wire: the
    // board runs it after the stop, until the stop that follows it.
    if (reply.status == 200 && settings_.kind != ControllerKind::Marlin) motion_under_way_ = false;
    freeze_if_resting();
  }

  void console() {
    const std::string_view line = kConsoleLines[draw_.below(std::size(kConsoleLines))];
    const bool moves = line.find("G0") != std::string_view::npos;
    const bool before = moves ? may_move() : motion_under_way_;
    const Reply reply = call("command", {{"line", line}});
    if (moves && reply.status == 200) return expected_.reset();
    refused(before);
  }

  void macro() {
    const bool moves = draw_.chance(50);
    const std::string_view commands = moves ? "G91 G0 X1 Y1\nG90" : "G4 P0.1\nG90";
    const bool before = moves ? may_move() : motion_under_way_;
    const Reply reply = call("run_macro", {{"name", moves ? "Corner" : "Wait"}, {"commands", commands}});
    if (moves && reply.status == 200) return expected_.reset();
    refused(before);
  }

  // ---- Rest: the hub shows the controller as it is ----
  void settle() {
    log("settle");
    if (!rests(kLongGuard)) return problem("the controller never came to rest");
    // Marlin's translator holds a board that cannot hold by keeping the
    // lines it has not sent: a jog answered before the pause runs at the
    // resume.
    const bool held_back = settings_.kind == ControllerKind::Marlin && is_text(owner_.status()["state"], "hold");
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
    freeze_if_resting();
  }

  // The status shows the resting controller's state, positions and spindle.
  void check_shown(const ControllerSnapshot& now) {
    const bool compare_state = now.state == virt::CncState::Idle || now.state == virt::CncState::Alarm || now.halted ||
                               (grbl_family(settings_.kind) && now.state == virt::CncState::Hold);
    // Marlin's translator holds the lines of a board that cannot hold.
    const bool translator_hold = settings_.kind == ControllerKind::Marlin && now.state == virt::CncState::Idle;
    const auto state_ok = [&](const json& shown) {
      return !compare_state || is_text(shown, state_word(now)) || (translator_hold && is_text(shown, "hold"));
    };
    // A halted Marlin board answers nothing: the status keeps where it last
    // reported.
    const bool reports = !(settings_.kind == ControllerKind::Marlin && now.halted);
    const json status = owner_.status_until(
        [&](json& s) {
          return state_ok(s["state"]) &&
                 (!reports || (shows(s["machine"], now.position) && shows(s["work"], now.work_position))) &&
                 (now.state == virt::CncState::Hold || is_text(s["spindle"], spindle_word(now)));
        },
        kGuard);
    if (!state_ok(status["state"])) {
      problem(fmt::format("the status shows \"{}\", the controller is {}", text_of(status["state"]), described(now)));
    }
    if (reports && (!shows(status["machine"], now.position) || !shows(status["work"], now.work_position))) {
      problem(fmt::format("the status shows the machine at {}, work {}; the controller stands at {}, work {}",
                          status["machine"].dump(), status["work"].dump(), vec_text(now.position),
                          vec_text(now.work_position)));
    }
    if (now.state != virt::CncState::Hold && !is_text(status["spindle"], spindle_word(now))) {
      problem(fmt::format("the status shows the spindle \"{}\", the controller's is {}", text_of(status["spindle"]),
                          spindle_word(now)));
    }
  }

  // ---- STOP, the recovery the kind needs, and a 1 mm jog ----
  void stop() {
    const Reply reply = owner_.send("POST", "/hub/v1/stop");
    answered("STOP", json::object(), reply);
    freeze_if_resting();
    if (reply.status != 200) return;
    expected_.reset();
    motion_under_way_ = false;
    if (!rests(kLongGuard)) return problem("after the STOP the controller never came to rest");
    check_frozen();
    recover();
    const json idle = owner_.status_until([](json& s) { return is_text(s["state"], "idle"); }, kLongGuard);
    if (!is_text(idle["state"], "idle") || shot().state != virt::CncState::Idle || shot().halted) {
      return problem(
          fmt::format("after the STOP and its recovery the machine is not idle: status \"{}\", controller {}",
                      text_of(idle["state"]), described(shot())));
    }
    const ControllerSnapshot before = shot();
    const double dx = before.physical[0] > -150 ? -1 : 1;
    (void)may_move();
    // The hub may still be reading the restarted controller: a refusal
    // moves nothing, and the jog is asked again.
    const auto end = Clock::now() + kGuard;
    Reply jogged = call("jog", {{"dx", dx}, {"dy", 0}, {"dz", 0}, {"feed", 1000}});
    while (jogged.status == 409 && Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      if (shot().position != before.position) break;
      jogged = call("jog", {{"dx", dx}, {"dy", 0}, {"dz", 0}, {"feed", 1000}});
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

  // What the docs ask of the user after a STOP, per kind.
  void recover() {
    if (settings_.kind == ControllerKind::Marlin) {
      // Halted until its reset button is pressed.
      if (until([](const ControllerSnapshot& s) { return s.halted; }, kGuard)) {
        log("the board's reset button pressed");
        controller_.press_reset_button();
      }
      return;
    }
    if (settings_.kind == ControllerKind::Duet) return;  // the board restarts by itself
    // GRBL and its kin, and Smoothieware: an alarm that unlock ends; the
    // controller may first be restarting.
    const auto end = Clock::now() + kLongGuard;
    for (;;) {
      const json status = owner_.status();
      if (is_text(status["state"], "idle") && !shot().halted && shot().state == virt::CncState::Idle) return;
      if (is_text(status["state"], "alarm")) {
        const Reply reply = call("unlock");
        if (reply.status == 200) return;
      }
      if (Clock::now() > end) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  const DaySettings& settings_;
  ServedController& controller_;
  const Device& owner_;
  DayOutcome& outcome_;
  Draw draw_;
  int step_ = 0;
  std::optional<virt::Vec3> expected_;  // where the steps answered 200 leave the machine, when known
  std::optional<Frozen> frozen_;
  bool motion_under_way_ = false;
  // A jog (go_to moves by jogs on GRBL and its kin) answered 200 since the
  // status last showed the machine at rest.
  bool jog_recent_ = false;
};

}  // namespace

DayOutcome run_day(const DaySettings& settings) {
  DayOutcome outcome;
  ServedController controller(settings.kind, settings.speed_factor);
  if (!controller.serving()) {
    outcome.problems.push_back("the simulated controller could not be served");
    return outcome;
  }
  const hub::testing::TempFolder folder;
  folder.write("machine.json", codec::machine_file_text(soak::soak_profile(settings.kind)));
  hub::testing::RunningHub hub(
      {"--reseau", controller.address(), "--profil", (folder.path() / "machine.json").string()},
      hub::testing::kEnglish);
  if (!hub.started()) {
    outcome.problems.push_back("the hub did not start");
    return outcome;
  }
  const Device owner(hub, "owner");
  json status =
      owner.status_until([](json& s) { return is_text(s["link"], "connected") && s["state"].is_string(); }, 20s);
  if (!is_text(status["state"], "idle")) {
    (void)owner.call("unlock");
    status = owner.status_until([](json& s) { return is_text(s["state"], "idle"); }, 20s);
  }
  if (!is_text(status["state"], "idle")) {
    outcome.problems.push_back("the machine never became ready: " + status.dump());
    return outcome;
  }
  Day(settings, controller, owner, outcome).run();
  return outcome;
}

std::string day_report(const DaySettings& settings, const DayOutcome& outcome) {
  return fmt::format("{} day of seed {} ({} steps):\n{}\nsteps:\n{}", soak::kind_name(settings.kind), settings.seed,
                     settings.steps, fmt::join(outcome.problems, "\n"), fmt::join(outcome.steps, "\n"));
}

}  // namespace vemro::days
