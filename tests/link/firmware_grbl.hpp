#pragma once

// A GRBL 1.1h controller played by time, as its source behaves where the
// hub's jogs and answers depend on it, for a WirePeer to serve on a wire:
// - a receive buffer of 128 bytes (bytes beyond it are dropped);
// - a planner of 15 blocks; a line is answered once it is planned, and a
//   line that finds the planner full waits there, out of the buffer, for
//   room, holding back the lines behind it;
// - a jog line ("$J=G91"/"$J=G53" with X, Y, Z and F) starts the machine
//   jogging; the machine accelerates and brakes at a fixed rate;
// - G-code lines keep the modes GRBL's parser keeps (units, distance, feed
//   mode, the motion) and its position, which runs ahead of the machine: a
//   move is planned from where the last one planned ends, "G10 L20" counts
//   from there, and "$G" and "$#" tell them. G0 and G1 run as jogs do; a
//   probing move (G38.2, downwards onto the probe's contact height) waits
//   for the machine to stop, trips at the contact, brakes past it, and once
//   at rest reports the contact ("[PRB:") and answers, the parser's
//   position then where the machine rests;
// - the jog cancel (0x85), only while jogging, brakes the machine to rest
//   and then empties the planner alone (protocol.c: plan_reset()): while
//   it brakes no line is read, and afterwards the line that waited for
//   room and those still in the receive buffer are planned and run;
// - a feed hold ('!') while jogging is a jog cancel; while not, it holds
//   (Hold:0) and no line is read until the cycle start ('~');
// - a jog cancel that comes as a jog ends, just after it (the firmware's
//   window is a race inside it; here it is kLateCancel wide), leaves it
//   suspended while it reports Idle: no line is read until a cycle start;
// - chosen lines ("M3", say) may hold their answer for a time while the
//   machine reports Idle (a spindle's spin-up delay), holding back the
//   lines behind them; a line may also never be answered;
// - built without single-axis homing ("$I" tells "[OPT:V,15,128]"), with
//   homing on ("$22=1"), it answers every "$H…" line but "$H" ("$HX",
//   "$HXY") with error 3 but enters its homing state all the same (system.c sets it before the
//   check) and stays there: it reports Home, a feed hold makes it Hold:1
//   for good (no cycle runs to complete it), a cycle start then does
//   nothing, "$X" answers "ok" and changes nothing, and a line that moves
//   is taken but never runs; a reset brings it out, from Home with alarm 6
//   (homing reset), from that hold without an alarm. "$X" unlocks an alarm;
//   in alarm G-code lines get error 9 and jogs error 8;
// - every other line is answered "ok" at once; '?' gets the status report
//   at once, and 0x18 resets the controller, which greets again.
// The test reads the machine's position and its rest from the model,
// whatever the hub was told.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gcode/gcode_words.hpp"
#include "link/memory_transport.hpp"

namespace vemro::link::testing {

class FirmwareGrbl {
 public:
  using Clock = std::chrono::steady_clock;
  using Axes = std::array<double, 3>;
  static constexpr std::size_t kReceiveBuffer = 128;
  static constexpr std::size_t kPlannerBlocks = 15;

  FirmwareGrbl() : state_(std::make_shared<State>()) {}

  // Answers for WirePeer: called with what the link wrote, also when it
  // wrote nothing, about every millisecond.
  MemoryPeer::Responder responder() const {
    return [state = state_](std::string_view written, std::string& reply) { state->serve(written, reply); };
  }

  // Lines that begin with `prefix` are answered `hold` after they are
  // read, while the machine reports Idle; none: never answered.
  void hold_answers_of(std::string prefix, std::optional<std::chrono::milliseconds> hold) {
    std::lock_guard lock(state_->mutex);
    state_->holds[std::move(prefix)] = hold;
  }
  // How fast the machine speeds up and brakes, mm/s².
  void set_acceleration(double acceleration) {
    std::lock_guard lock(state_->mutex);
    state_->acceleration = acceleration;
  }
  // The machine Z at which the probe touches.
  void set_contact_z(double z) {
    std::lock_guard lock(state_->mutex);
    state_->contact_z = z;
  }

  // Built with single-axis homing: "$I" tells "[OPT:VH,15,128]", and
  // "$HX", "$HY" and "$HZ" are read as "$H" is; another "$H…" line ("$HXY")
  // still leaves it in its homing state.
  void build_with_single_axis_homing() {
    std::lock_guard lock(state_->mutex);
    state_->homes_one_axis = true;
  }

  // The longest time it has reported Hold:1 in one stretch, up to now.
  Clock::duration longest_hold_in_homing() const {
    std::lock_guard lock(state_->mutex);
    return state_->longest_homing_hold(Clock::now());
  }

  // What "$G" would answer now.
  std::string parser_state() const {
    std::lock_guard lock(state_->mutex);
    return state_->parser_state();
  }

  struct Snapshot {
    Axes position{};
    bool jogging = false;      // what '?' would report as Jog
    bool at_rest = false;      // nothing moves, nor can without a new line
    bool holding = false;      // a feed hold keeps it from reading lines
    std::size_t late_cancels = 0;  // jog cancels that left it suspended
    std::size_t lines_read = 0;
    std::size_t resets = 0;
    std::vector<std::string> lines;  // every line read, in order
    std::array<Axes, 6> work_systems{};  // G54 to G59, machine coordinates
    std::optional<Axes> contact;         // where the probe last touched
    std::string state;                   // as '?' would report it ("Idle", "Hold:1"…)
  };
  Snapshot snapshot() const {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    Snapshot snap;
    snap.position = s.position;
    snap.jogging = s.jogging();
    snap.at_rest = s.planner.empty() && !s.waiting && !s.has_line() && s.speed == 0 && !s.held && !s.probing;
    snap.holding = s.holding;
    snap.late_cancels = s.late_cancels;
    snap.lines_read = s.lines.size();
    snap.resets = s.resets;
    snap.lines = s.lines;
    snap.work_systems = s.work_systems;
    snap.contact = s.contact;
    snap.state = s.state_name();
    return snap;
  }

 private:
  struct Block {
    Axes target{};
    double feed = 0;  // mm/min
    bool jog = true;
    bool probe = false;
  };

  // GRBL's parser state (gcode.c), as far as the hub's lines reach it.
  struct Parser {
    bool inches = false;
    bool incremental = false;
    bool inverse_time = false;
    std::string_view motion = "G0";  // "G0", "G1" or "G38.2"
    double feed = 0;                 // mm/min
    Axes position{};                 // machine coordinates, where the last planned move ends
  };
  // A probing move under way: read, waiting for the machine to stop first,
  // then running until it rests after the contact.
  struct Probing {
    Axes target{};
    double feed = 0;
    bool started = false;
    bool touched = false;
  };

  struct State {
    std::mutex mutex;
    std::optional<Clock::time_point> last;
    bool greeted = false;
    std::string rx;
    std::optional<std::string> waiting;  // read, waiting for room in the planner
    struct Held {
      std::string line;
      std::optional<Clock::time_point> until;  // none: never
    };
    std::optional<Held> held;
    std::deque<Block> planner;
    Axes position{};
    double speed = 0;  // mm/s along the front block
    bool braking = false;
    bool cancelling = false;
    bool holding = false;
    bool suspended = false;  // by a late jog cancel, while it reports Idle
    std::optional<Clock::time_point> jog_ended;
    std::size_t late_cancels = 0;
    static constexpr std::chrono::milliseconds kLateCancel{10};
    std::vector<std::string> lines;
    std::map<std::string, std::optional<std::chrono::milliseconds>, std::less<>> holds;
    std::size_t resets = 0;
    double acceleration = 200;              // mm/s²
    static constexpr double kRapid = 1500;  // mm/min
    Parser parser;
    std::array<Axes, 6> work_systems{};
    std::optional<double> contact_z;
    std::optional<Probing> probing;
    std::optional<Axes> contact;
    bool homing_enabled = false;  // $22
    bool homes_one_axis = false;  // H in its build options
    bool alarm = false;
    enum class Homing { None, Stuck, StuckHold };  // the homing state a refused "$HX" leaves
    Homing homing = Homing::None;
    std::optional<Clock::time_point> homing_hold_since;
    Clock::duration homing_hold_longest{};

    bool moving() const { return !planner.empty() || speed > 0; }
    bool jogging() const { return moving() && (planner.empty() || planner.front().jog); }
    bool has_line() const { return rx.find('\n') != std::string::npos; }

    void serve(std::string_view written, std::string& reply) {
      std::lock_guard lock(mutex);
      const Clock::time_point now = Clock::now();
      if (!greeted) {
        reply += "\r\nGrbl 1.1h ['$' for help]\r\n";
        greeted = true;
      }
      for (const char c : written) take_byte(c, now, reply);
      const double dt = last ? std::chrono::duration<double>(now - *last).count() : 0;
      last = now;
      const bool was_jogging = jogging();
      move(std::min(dt, 0.05));
      if (was_jogging && !jogging()) jog_ended = now;
      read_lines(now, reply);
    }

    std::string_view state_name() const {
      if (alarm) return "Alarm";
      if (homing == Homing::Stuck) return "Home";
      if (homing == Homing::StuckHold) return "Hold:1";
      return jogging() ? "Jog" : holding ? "Hold:0" : (moving() ? "Run" : "Idle");
    }

    Clock::duration longest_homing_hold(Clock::time_point now) const {
      return std::max(homing_hold_longest, homing_hold_since ? now - *homing_hold_since : Clock::duration{});
    }

    void take_byte(char c, Clock::time_point now, std::string& reply) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '?') {
        const Axes& offset = work_systems[0];
        reply += fmt::format("<{}|MPos:{:.3f},{:.3f},{:.3f}|FS:{:.0f},0|WCO:{:.3f},{:.3f},{:.3f}>\r\n", state_name(),
                             position[0], position[1], position[2], speed * 60, offset[0], offset[1], offset[2]);
      } else if (homing != Homing::None && (c == '!' || c == '~' || byte == 0x85)) {
        // A feed hold makes a hold of the homing state; nothing else acts.
        if (c == '!' && homing == Homing::Stuck) {
          homing = Homing::StuckHold;
          homing_hold_since = now;
        }
      } else if (alarm && (c == '!' || c == '~')) {
        // Ignored in alarm.
      } else if (byte == 0x85 || (c == '!' && jogging())) {
        if (jogging() && !cancelling) {
          braking = true;
          cancelling = true;
        } else if (byte == 0x85 && !jogging() && jog_ended && now - *jog_ended < kLateCancel) {
          suspended = true;
          ++late_cancels;
        }
      } else if (c == '!') {
        holding = true;
      } else if (c == '~') {
        holding = suspended = false;
      } else if (byte == 0x18) {
        rx.clear();
        waiting.reset();
        held.reset();
        planner.clear();
        speed = 0;
        braking = cancelling = holding = suspended = false;
        probing.reset();
        parser = Parser{};
        parser.position = position;
        ++resets;
        if (homing == Homing::Stuck) {
          reply += "ALARM:6\r\n";
          alarm = true;
        }
        if (homing_hold_since) homing_hold_longest = longest_homing_hold(now);
        homing_hold_since.reset();
        homing = Homing::None;
        reply += "\r\nGrbl 1.1h ['$' for help]\r\n";
        if (alarm) reply += "[MSG:'$H'|'$X' to unlock]\r\n";
      } else if (byte >= 0x80) {
        // Other real-time commands change nothing here.
      } else if (rx.size() < kReceiveBuffer) {
        rx += c;
      }
    }

    // The machine runs along its planned blocks for `dt` seconds.
    void move(double dt) {
      while (dt > 0 && !planner.empty()) {
        const Block& block = planner.front();
        double left = 0;
        for (std::size_t axis = 0; axis < 3; ++axis) left += std::pow(block.target[axis] - position[axis], 2);
        left = std::sqrt(left);
        if (left < 1e-9) {
          planner.pop_front();
          continue;
        }
        const double wanted = braking ? 0 : block.feed / 60;
        speed =
            speed < wanted ? std::min(wanted, speed + acceleration * dt) : std::max(wanted, speed - acceleration * dt);
        if (speed <= 0) break;
        const double step = std::min(left, speed * dt);
        const Axes from = position;
        for (std::size_t axis = 0; axis < 3; ++axis) {
          position[axis] += (block.target[axis] - position[axis]) * step / left;
        }
        // The probe trips where it crosses the contact: GRBL notes that
        // position, then brakes as for a feed hold.
        if (block.probe && probing && !probing->touched && contact_z && from[2] > *contact_z &&
            position[2] <= *contact_z) {
          const double fraction = (from[2] - *contact_z) / (from[2] - position[2]);
          Axes touched{};
          for (std::size_t axis = 0; axis < 3; ++axis) {
            touched[axis] = from[axis] + (position[axis] - from[axis]) * fraction;
          }
          contact = touched;
          probing->touched = true;
          braking = true;
        }
        dt -= step / speed;
        if (step >= left) planner.pop_front();
      }
      if (planner.empty() && !braking) speed = 0;
      if (braking && (speed <= 0 || planner.empty())) {
        // The hold is complete: a jog cancel empties the planner alone, and
        // the parser counts from where the machine stopped.
        speed = 0;
        planner.clear();
        braking = cancelling = false;
        parser.position = position;
      }
    }

    // The main loop: reads and runs lines while nothing holds it.
    void read_lines(Clock::time_point now, std::string& reply) {
      for (;;) {
        if (braking || holding || suspended) return;  // until the hold is complete, or a cycle start
        if (probing) {
          // mc_probe_cycle(): the moves before it end first, and no line is
          // read until it is over.
          if (moving()) return;
          if (!probing->started) {
            probing->started = true;
            planner.push_back(Block{probing->target, probing->feed, false, true});
            return;
          }
          if (!probing->touched) contact = position;  // a miss (alarm 5 on GRBL) is not played here
          reply += fmt::format("[PRB:{:.3f},{:.3f},{:.3f}:{}]\r\nok\r\n", (*contact)[0], (*contact)[1], (*contact)[2],
                               probing->touched ? 1 : 0);
          parser.position = position;
          probing.reset();
          continue;
        }
        if (held) {
          if (!held->until || now < *held->until || moving()) return;
          held.reset();
          reply += "ok\r\n";
          continue;
        }
        if (waiting) {
          if (planner.size() >= kPlannerBlocks) return;
          plan(*waiting);
          waiting.reset();
          reply += "ok\r\n";
          continue;
        }
        const std::size_t end = rx.find('\n');
        if (end == std::string::npos) return;
        std::string line = rx.substr(0, end);
        rx.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        lines.push_back(line);
        if (const auto answer = system_line(line)) {
          reply += *answer;
          continue;
        }
        if (line.starts_with("$J=")) {
          waiting = std::move(line);
          continue;
        }
        const auto hold = std::find_if(holds.begin(), holds.end(),
                                       [&](const auto& entry) { return line.starts_with(entry.first); });
        if (hold != holds.end()) {
          held = Held{line, hold->second ? std::optional(now + *hold->second) : std::nullopt};
          continue;
        }
        if (line == "$$") {
          reply += fmt::format("$22={}\r\n$130=300.000\r\n$131=300.000\r\n$132=50.000\r\n", homing_enabled ? 1 : 0);
        }
        if (line == "$I") reply += fmt::format("[VER:1.1h.20190830:]\r\n[OPT:V{},15,128]\r\n", homes_one_axis ? "H" : "");
        if (line == "$G") reply += parser_state();
        if (line == "$#") reply += parameters();
        if (!line.starts_with('$') && !run_gcode(line)) continue;
        reply += "ok\r\n";
      }
    }

    // The answer of a line in the homing state or in alarm, or of a
    // homing line or "$22=": none for a line read as usual.
    std::optional<std::string> system_line(std::string_view line) {
      const bool read = line == "$H" || (homes_one_axis && (line == "$HX" || line == "$HY" || line == "$HZ"));
      const bool one_axis = line.starts_with("$H") && !read;
      if (line.starts_with("$22=")) {
        homing_enabled = line != "$22=0";
        return "ok\r\n";
      }
      if (homing != Homing::None) {
        if (line == "$G" || line == "$$") return std::nullopt;
        if (line == "$X" || !line.starts_with('$')) return "ok\r\n";  // a move is planned, never run
        return "error:8\r\n";                                         // not idle
      }
      if (one_axis) {
        if (!homing_enabled) return "error:5\r\n";
        if (moving() || holding) return "error:8\r\n";
        homing = Homing::Stuck;
        return "error:3\r\n";
      }
      if (!alarm) return std::nullopt;
      if (line == "$X") {
        alarm = false;
        return "[MSG:Caution: Unlocked]\r\nok\r\n";
      }
      if (line.starts_with("$J=")) return "error:8\r\n";
      if (!line.starts_with('$')) return "error:9\r\n";
      return std::nullopt;
    }

    std::string parser_state() const {
      return fmt::format("[GC:{} G54 G17 {} {} {} M5 M9 T0 F{:g} S0]\r\n", parser.motion, parser.inches ? "G20" : "G21",
                         parser.incremental ? "G91" : "G90", parser.inverse_time ? "G93" : "G94", parser.feed);
    }

    std::string parameters() const {
      std::string text;
      for (std::size_t system = 0; system < work_systems.size(); ++system) {
        const Axes& offset = work_systems[system];
        text += fmt::format("[G{}:{:.3f},{:.3f},{:.3f}]\r\n", 54 + system, offset[0], offset[1], offset[2]);
      }
      text += "[G28:0.000,0.000,0.000]\r\n[G30:0.000,0.000,0.000]\r\n[G92:0.000,0.000,0.000]\r\n[TLO:0.000]\r\n";
      const Axes probe = contact.value_or(Axes{});
      text += fmt::format("[PRB:{:.3f},{:.3f},{:.3f}:{}]\r\n", probe[0], probe[1], probe[2], contact ? 1 : 0);
      return text;
    }

    // One G-code line as gc_execute_line() takes it: the modes first, then
    // the work offset or the move, from the parser's position. False for a
    // line that answers later: a probing move once it is over, a dwell once
    // the moves before it are done.
    bool run_gcode(std::string_view line) {
      std::vector<gcode::Word> words;
      if (!gcode::parse_words(line, words)) return true;
      bool g53 = false;
      bool dwell = false;
      std::optional<double> g10;
      std::array<std::optional<double>, 3> values;
      std::optional<double> l_word;
      std::optional<double> p_word;
      for (const gcode::Word& word : words) {
        if (word.is('G', 20)) parser.inches = true;
        if (word.is('G', 21)) parser.inches = false;
        if (word.is('G', 90)) parser.incremental = false;
        if (word.is('G', 91)) parser.incremental = true;
        if (word.is('G', 93)) parser.inverse_time = true;
        if (word.is('G', 94)) parser.inverse_time = false;
        if (word.is('G', 53)) g53 = true;
        if (word.is('G', 10)) g10 = word.value;
        if (word.is('G', 0)) parser.motion = "G0";
        if (word.is('G', 1)) parser.motion = "G1";
        if (word.is('G', 38, 2)) parser.motion = "G38.2";
        if (word.is('G', 4)) dwell = true;
        if (word.letter == 'L') l_word = word.value;
        if (word.letter == 'P') p_word = word.value;
        if (word.letter >= 'X' && word.letter <= 'Z') values[word.letter - 'X'] = word.value;
      }
      const double unit = parser.inches ? 25.4 : 1.0;
      for (const gcode::Word& word : words) {
        if (word.letter == 'F') parser.feed = word.value * unit;
      }
      const bool any_axis = values[0] || values[1] || values[2];
      if (dwell) {
        // G4 answers once the moves before it are done.
        held = Held{std::string(line), Clock::time_point{}};
        return false;
      }
      if (g10) {
        const std::size_t system = p_word && *p_word >= 1 ? static_cast<std::size_t>(*p_word) - 1 : 0;
        for (std::size_t axis = 0; axis < 3; ++axis) {
          if (!values[axis]) continue;
          const double value = *values[axis] * unit;
          work_systems[system][axis] = l_word == 20 ? parser.position[axis] - value : value;
        }
        return true;
      }
      if (!any_axis) return true;
      Axes target = parser.position;
      for (std::size_t axis = 0; axis < 3; ++axis) {
        if (!values[axis]) continue;
        const double value = *values[axis] * unit;
        target[axis] = g53 ? value : parser.incremental ? parser.position[axis] + value : value + work_systems[0][axis];
      }
      if (parser.motion == "G38.2") {
        probing = Probing{target, parser.feed};
        return false;
      }
      planner.push_back(Block{target, parser.motion == "G0" ? kRapid : parser.feed, false, false});
      parser.position = target;
      return true;
    }

    // A jog line's block at the end of the planner.
    void plan(std::string_view line) {
      const bool relative = line.find("G91") != std::string_view::npos;
      Axes target = planner.empty() ? position : planner.back().target;
      double feed = 0;
      for (std::size_t at = 3; at < line.size(); ++at) {
        const char letter = line[at];
        if (letter != 'X' && letter != 'Y' && letter != 'Z' && letter != 'F') continue;
        const double value = std::strtod(std::string(line.substr(at + 1)).c_str(), nullptr);
        if (letter == 'F') {
          feed = value;
        } else {
          const auto axis = static_cast<std::size_t>(letter - 'X');
          target[axis] = relative ? target[axis] + value : value;
        }
      }
      planner.push_back(Block{target, feed});
      parser.position = target;
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace vemro::link::testing
