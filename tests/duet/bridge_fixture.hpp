#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "duet/duet_bridge.hpp"

// A Duet translator driven by hand: the test plays the board.
namespace vemro::duet::testing {

inline std::string model_body(std::string_view key, std::string_view result) {
  return fmt::format(R"({{"key":"{}","flags":"d99vn","result":{}}})", key, result);
}

inline std::string state_result(std::string_view status) { return fmt::format(R"({{"status":"{}"}})", status); }

inline constexpr std::string_view kMoveResult =
    R"({"axes":[{"letter":"X","machinePosition":1,"userPosition":1,"workplaceOffsets":[0,5]},)"
    R"({"letter":"Y","machinePosition":2,"userPosition":2},)"
    R"({"letter":"Z","machinePosition":-3.5,"userPosition":-1.5}],"workplaceNumber":0,"speedFactor":1.0})";

struct BridgeHarness {
  DuetBridge bridge{"pass word&"};
  std::uint64_t now = 0;
  std::vector<DuetRequest> waiting;

  // Takes the requests built so far, adding them to `waiting`.
  std::vector<DuetRequest>& take() {
    for (DuetRequest& r : bridge.take_requests()) waiting.push_back(std::move(r));
    return waiting;
  }
  // The oldest waiting request whose path starts with `prefix`, removed.
  DuetRequest next(std::string_view prefix) {
    take();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->path.starts_with(prefix)) {
        DuetRequest r = std::move(*it);
        waiting.erase(it);
        return r;
      }
    }
    std::string paths;
    for (const DuetRequest& r : waiting) paths += r.path + " | ";
    ADD_FAILURE() << "no request " << prefix << " among " << paths;
    return {};
  }
  bool has(std::string_view prefix) {
    take();
    for (const DuetRequest& r : waiting) {
      if (r.path.starts_with(prefix)) return true;
    }
    return false;
  }
  void answer(const DuetRequest& r, std::uint16_t status, std::string body) {
    bridge.handle_reply(r.id, DuetAnswered{status, std::move(body)}, now);
    bridge.pump();  // as every owner does after a reply
  }
  void fail(const DuetRequest& r, std::string text) {
    bridge.handle_reply(r.id, DuetFailed{std::move(text)}, now);
    bridge.pump();
  }
  // Answers the next poll of `key` with `result`.
  void poll(std::string_view key, std::string_view result) {
    DuetRequest r = next(fmt::format("/rr_model?key={}&", key));
    answer(r, 200, model_body(key, result));
  }
  // Lets time pass, 10 ms at a time, until such a request is built.
  void wait_for(std::string_view prefix) {
    for (int i = 0; i < 1000 && !has(prefix); ++i) advance(10);
    if (!has(prefix)) ADD_FAILURE() << "never sent " << prefix;
  }
  void advance(std::uint64_t ms) {
    now += ms;
    bridge.tick(now);
  }
  // One whole poll cycle, waiting for it when it is not due; `status` is a
  // status word or a whole "state" result.
  void cycle(std::string_view status, std::string_view job = R"({"file":null})",
             std::string_view seqs = R"({"reply":0})") {
    wait_for("/rr_model?key=state");
    poll("state", status.starts_with('{') ? std::string(status) : state_result(status));
    poll("move", kMoveResult);
    poll("job", job);
    poll("spindles", R"([{"current":0,"state":"stopped"}])");
    poll("seqs", seqs);
  }
  // Logged in, "boards" and a first cycle answered: greeted.
  void greet(std::string_view status = "idle") {
    poll("boards", R"([{"firmwareVersion":"3.5.1"}])");
    cycle(status);
  }
  std::string output() { return bridge.take_output(); }
  // Uploads a one-byte file `name`; the board takes it and starts it. With
  // `fetch`, the M32's reply is fetched too.
  void start_file(std::string_view name, bool fetch = true) {
    bridge.write(fmt::format("\x02{}\x1f"
                             "1\nX",
                             name),
                 now);
    answer(next("/rr_upload"), 200, R"({"err":0})");
    answer(next("/rr_fileinfo"), 200, R"({"err":0})");
    answer(next("/rr_gcode"), 200, "{}");
    if (!fetch) return;
    advance(200);
    answer(next("/rr_reply"), 200, "");
  }
  // Answers the head command with 200 and, when it is fetched, `reply`.
  void run_command(std::string_view reply = "") {
    answer(next("/rr_gcode"), 200, R"({"buff":255})");
    // A command that waits for the board to settle needs a state answer.
    for (int i = 0; i < 100 && !has("/rr_reply"); ++i) {
      if (has("/rr_model?key=state")) {
        cycle("idle");
      } else {
        advance(10);
      }
    }
    answer(next("/rr_reply"), 200, std::string(reply));
  }
};

}  // namespace vemro::duet::testing
