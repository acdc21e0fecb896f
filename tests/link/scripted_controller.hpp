#pragma once

// A GRBL controller played from a script, in memory: it greets, answers
// every '?' with the status report it is given (none while it has none),
// every line with "ok" or with the answer it is given for that line (a
// settings dump and its "ok" for "$$", an "error:"), and a reset with its
// greeting again. It can hold its answers back, so that lines pile up in
// the driver, and the test can send anything else itself.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "link/memory_transport.hpp"

namespace vemro::link::testing {

class ScriptedController {
 public:
  static constexpr std::string_view kGreeting = "Grbl 1.1h ['$' for help]\r\n";

  ScriptedController() : state_(std::make_shared<State>()) {
    peer_.set_responder(
        [state = state_](std::string_view written, std::string& reply) { state->answer(written, reply); });
    peer_.send(kGreeting);
  }

  std::unique_ptr<Transport> transport() const { return peer_.transport(); }

  // The report that answers '?', without its angle brackets; none when
  // empty.
  void set_report(std::string report) {
    std::lock_guard lock(state_->mutex);
    std::string framed;
    if (!report.empty()) framed.append("<").append(report).append(">\r\n");
    state_->report = std::move(framed);
  }
  // The whole answer to `line`, each line ending in "\r\n".
  void set_answer(std::string line, std::string answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers[std::move(line)] = std::move(answer);
  }
  // While held, lines get no answer; releasing sends those still owed.
  void hold_answers(bool hold) {
    std::string owed;
    {
      std::lock_guard lock(state_->mutex);
      state_->holding = hold;
      if (hold) return;
      owed = std::exchange(state_->owed, {});
    }
    peer_.send(owed);
  }

  // Restarts as GRBL does after an alarm's reset or a power cut: `before`
  // (the alarm, the held answer of the line that caused it), then the
  // greeting; the lines it held and the answers it owed are forgotten, and
  // answers are no longer held.
  void restart(std::string_view before) {
    {
      std::lock_guard lock(state_->mutex);
      state_->partial.clear();
      state_->owed.clear();
      state_->holding = false;
    }
    peer_.send(std::string(before) + std::string(kGreeting));
  }

  void send(std::string_view bytes) { peer_.send(bytes); }
  std::string received() const { return peer_.received(); }
  bool wait_received(const std::function<bool(std::string_view)>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return peer_.wait_received(done, timeout);
  }

 private:
  // Called by the wire under its own lock; takes only its own.
  struct State {
    std::mutex mutex;
    std::string report = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
    std::map<std::string, std::string, std::less<>> answers;
    std::string partial;
    bool holding = false;
    std::string owed;

    void answer(std::string_view written, std::string& reply) {
      std::lock_guard lock(mutex);
      for (const char c : written) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '?') {
          reply += report;
        } else if (byte == 0x18) {
          partial.clear();
          owed.clear();
          reply += kGreeting;
        } else if (c == '!' || c == '~' || byte >= 0x80) {
          // Real-time commands get no answer.
        } else if (c == '\n') {
          const auto it = answers.find(partial);
          (holding ? owed : reply) += it != answers.end() ? it->second : "ok\r\n";
          partial.clear();
        } else if (c != '\r') {
          partial += c;
        }
      }
    }
  };

  MemoryPeer peer_{std::chrono::milliseconds(1)};
  std::shared_ptr<State> state_;
};

}  // namespace vemro::link::testing
