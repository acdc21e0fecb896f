#pragma once

// A scripted fake controller for driving a Machine in tests. A script is a
// list of steps, each the owner's side of one moment: feed these bytes at
// time t, tick at t, run a command, and then expect exactly these bytes
// flushed, this notice, this event. Failures name the script line.
//
//   FakeController c;
//   c.run({
//       open_at(0),      sent("?"),
//       tick(199),       nothing_sent(),
//       tick(1500),      sent("?$I\n$$\n$#\n$G\n"),
//       feed(1600, "ok\nok\n"),
//       raised(event::SettingsRead{}),
//       queue("G0 X1"),  sent("G0 X1\n"),
//   });
//
// The controller talks English unless a script says otherwise
// (ScopedLanguage), and puts the language back when it is done.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "machine/machine.hpp"
#include "machine/machine_core.hpp"
#include "support/language_scope.hpp"

namespace vemro::machine {

// The parts behind a Machine's front, for the scripts that set up a state
// no single command reaches (a line queued as it is, say).
struct MachineTestAccess {
  static MachineCore& core(Machine& machine) { return *machine.core_; }
};

}  // namespace vemro::machine

namespace vemro::machine::testing {

inline MachineCore& core_of(Machine& machine) { return MachineTestAccess::core(machine); }

// Sets the language for a scope and puts the previous one back.
using ScopedLanguage = vemro::testing::LanguageScope;

// Bytes as a C string literal would write them, so that a failure shows
// line feeds and real-time bytes.
inline std::string escaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string_view event_name(const MachineEvent& event) {
  static constexpr std::string_view kNames[] = {"ControllerGreeted",
                                                "Alarm",
                                                "Error",
                                                "ControllerMessage",
                                                "JobStarted",
                                                "JobEnded",
                                                "ToolChangePause",
                                                "ProgramStopPause",
                                                "JobPaused",
                                                "Resuming",
                                                "ProbeResult",
                                                "Homed",
                                                "SettingsRead",
                                                "SdFilesRead",
                                                "SettingEnumerationRead",
                                                "LinkSilent",
                                                "LinkBack",
                                                "StartupLineMoves"};
  return kNames[event.index()];
}

// The event with the texts it carries, for failure messages.
inline std::string describe(const MachineEvent& event) {
  std::string text(event_name(event));
  if (const auto* e = std::get_if<event::ControllerGreeted>(&event)) {
    text += fmt::format(" \"{}\" kind {}", e->line, controller_kind_name(e->kind));
    if (e->restart_warning) text += fmt::format(" warning \"{}\"", *e->restart_warning);
  } else if (const auto* e = std::get_if<event::Alarm>(&event)) {
    text += fmt::format(" {} \"{}\"", e->code, e->text);
  } else if (const auto* e = std::get_if<event::Error>(&event)) {
    text += fmt::format(" {} \"{}\" line \"{}\" job {} source {}", e->code, e->text, e->line.value_or("(none)"),
                        e->job_line, e->source_line);
  } else if (const auto* e = std::get_if<event::ControllerMessage>(&event)) {
    text += fmt::format(" \"{}\"", e->text);
  } else if (const auto* e = std::get_if<event::ProbeResult>(&event)) {
    text += fmt::format(" {},{},{} success {}", e->position[0], e->position[1], e->position[2], e->success);
  }
  return text;
}

// One step of a script.
struct Step {
  enum Kind { Open, Feed, Tick, Turn, Sent, NoticeIs, NoNotices, SkipNotices, EventIs, NoEvents, Act };

  Kind kind = Act;
  std::uint64_t at = 0;
  std::string bytes;
  Notice notice;
  std::optional<MachineEvent> event;
  std::function<void(Machine&)> action;
  std::source_location where;
};

using Where = std::source_location;

inline Step make_step(Step::Kind kind, Where where, std::uint64_t at = 0, std::string bytes = {}) {
  Step step;
  step.kind = kind;
  step.where = where;
  step.at = at;
  step.bytes = std::move(bytes);
  return step;
}

// The link opens at `at` (Machine::on_link_open).
inline Step open_at(std::uint64_t at, Where where = Where::current()) { return make_step(Step::Open, where, at); }
// The controller's bytes arrive at `at` (Machine::feed_bytes).
inline Step feed(std::uint64_t at, std::string bytes, Where where = Where::current()) {
  return make_step(Step::Feed, where, at, std::move(bytes));
}
// The periodic tick at `at`.
inline Step tick(std::uint64_t at, Where where = Where::current()) { return make_step(Step::Tick, where, at); }
// The read half of the owner's turn: bytes arrive, then the tick.
inline Step turn(std::uint64_t at, std::string bytes, Where where = Where::current()) {
  return make_step(Step::Turn, where, at, std::move(bytes));
}
// The owner flushes: exactly these bytes go to the controller.
inline Step sent(std::string bytes, Where where = Where::current()) {
  return make_step(Step::Sent, where, 0, std::move(bytes));
}
inline Step nothing_sent(Where where = Where::current()) { return sent("", where); }
// The next notice not yet checked is exactly this one.
inline Step notice(std::uint8_t level, std::string text, Where where = Where::current()) {
  Step step = make_step(Step::NoticeIs, where);
  step.notice = Notice{std::move(text), level};
  return step;
}
// No notice since the last one checked.
inline Step no_notices(Where where = Where::current()) { return make_step(Step::NoNotices, where); }
// Every notice so far counts as checked.
inline Step skip_notices(Where where = Where::current()) { return make_step(Step::SkipNotices, where); }
// The next event not yet checked is exactly this one (raised(event::Homed{})).
inline Step raised(MachineEvent expected, Where where = Where::current()) {
  Step step = make_step(Step::EventIs, where);
  step.event = std::move(expected);
  return step;
}
// No event since the last one checked.
inline Step no_events(Where where = Where::current()) { return make_step(Step::NoEvents, where); }
// Runs a command on the machine, or checks its state (EXPECT_* inside).
inline Step act(std::function<void(Machine&)> action, Where where = Where::current()) {
  Step step = make_step(Step::Act, where);
  step.action = std::move(action);
  return step;
}

// Queues a line as a command would, past the commands' checks; the next
// flush sends it.
inline Step queue(std::string line, LineKind kind = LineKind::Command, Where where = Where::current()) {
  return act([line = std::move(line), kind](Machine& m) { core_of(m).queue_line(line, kind); }, where);
}

class FakeController {
 public:
  explicit FakeController(MachineOptions options = {}, BridgeFactory make_bridge = {})
      : language_("en"), machine_(std::move(options), std::move(make_bridge)) {}

  Machine& machine() { return machine_; }

  void run(const std::vector<Step>& script) {
    for (const Step& step : script) perform(step);
  }

  // Every event queued so far, including those not checked yet.
  const std::deque<MachineEvent>& unchecked_events() {
    drain();
    return events_;
  }

 private:
  void perform(const Step& step) {
    switch (step.kind) {
      case Step::Open: machine_.on_link_open(step.at); break;
      case Step::Feed: machine_.feed_bytes(step.bytes, step.at); break;
      case Step::Tick: machine_.tick(step.at); break;
      case Step::Turn:
        machine_.feed_bytes(step.bytes, step.at);
        machine_.tick(step.at);
        break;
      case Step::Sent: {
        const std::string out = machine_.flush_output();
        if (out != step.bytes) {
          ADD_FAILURE_AT(step.where.file_name(), step.where.line())
              << "sent \"" << escaped(out) << "\"\n  expected \"" << escaped(step.bytes) << "\"";
        }
        break;
      }
      case Step::NoticeIs: {
        const auto fresh = machine_.notices().since(seen_notices_);
        if (fresh.empty()) {
          ADD_FAILURE_AT(step.where.file_name(), step.where.line())
              << "no new notice; expected [" << int(step.notice.level) << "] \"" << step.notice.text << "\"";
          break;
        }
        ++seen_notices_;
        if (fresh.front() != step.notice) {
          ADD_FAILURE_AT(step.where.file_name(), step.where.line())
              << "notice [" << int(fresh.front().level) << "] \"" << fresh.front().text << "\"\n  expected ["
              << int(step.notice.level) << "] \"" << step.notice.text << "\"";
        }
        break;
      }
      case Step::NoNotices: {
        const auto fresh = machine_.notices().since(seen_notices_);
        if (!fresh.empty()) {
          ADD_FAILURE_AT(step.where.file_name(), step.where.line())
              << fresh.size() << " unexpected notice(s), first [" << int(fresh.front().level) << "] \""
              << fresh.front().text << "\"";
        }
        break;
      }
      case Step::SkipNotices: seen_notices_ = machine_.notices().emitted(); break;
      case Step::EventIs: {
        drain();
        if (events_.empty()) {
          ADD_FAILURE_AT(step.where.file_name(), step.where.line())
              << "no new event; expected " << describe(*step.event);
          break;
        }
        const MachineEvent got = std::move(events_.front());
        events_.pop_front();
        if (got != *step.event) {
          ADD_FAILURE_AT(step.where.file_name(), step.where.line())
              << "event " << describe(got) << "\n  expected " << describe(*step.event);
        }
        break;
      }
      case Step::NoEvents:
        drain();
        if (!events_.empty()) {
          ADD_FAILURE_AT(step.where.file_name(), step.where.line())
              << events_.size() << " unexpected event(s), first " << describe(events_.front());
        }
        break;
      case Step::Act: step.action(machine_); break;
    }
  }

  void drain() {
    for (auto& e : machine_.take_events()) events_.push_back(std::move(e));
  }

  ScopedLanguage language_;
  Machine machine_;
  std::uint64_t seen_notices_ = 0;
  std::deque<MachineEvent> events_;
};

// A command's refusal, as the driver answers it.
inline std::unexpected<CommandError> refused(CommandError::Kind kind) { return std::unexpected(CommandError(kind)); }

}  // namespace vemro::machine::testing
