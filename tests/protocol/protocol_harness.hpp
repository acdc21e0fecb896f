#pragma once

// A link for the client protocol's tests, on the simulated GRBL controller
// (a virtual link, or a recording controller that keeps every byte
// written), with an optional station of the test's own; and a
// reader of the states it builds, which keeps the news each state hands
// out once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/value.hpp"
#include "link/link.hpp"
#include "link/sim_transport.hpp"
#include "profiles/device_profile.hpp"
#include "protocol/command_dispatcher.hpp"
#include "protocol/command_station.hpp"
#include "protocol/confirmations.hpp"
#include "protocol/link_entry_points.hpp"
#include "records/job_records.hpp"
#include "virtual/virtual_machine.hpp"

namespace vemro::vue::testing {

using namespace std::chrono_literals;

// A GRBL machine simulated `speed` times faster than life, with no limits
// in the way; `homing` sets $22.
inline std::shared_ptr<virt::VirtualMachine> simulated_grbl(const profiles::DeviceProfile& profile, bool homing,
                                                            double speed) {
  virt::SimSetup setup = link::testing::quick_setup(profile);
  if (homing) setup.settings.emplace_back(22, "1");
  auto simulator = virt::VirtualMachine::build(std::move(setup), virt::SimKind::Grbl);
  EXPECT_TRUE(simulator) << (simulator ? "" : simulator.error());
  auto machine = virt::VirtualMachine::into_shared(std::move(*simulator));
  EXPECT_TRUE(machine->set_speed_factor(speed));
  return machine;
}

inline std::shared_ptr<link::Link> start_link(std::unique_ptr<link::Transport> transport,
                                              const profiles::DeviceProfile& profile,
                                              link::StationFactory make_station = {},
                                              std::optional<std::filesystem::path> state_folder = std::nullopt,
                                              std::shared_ptr<link::SimulatedMachine> simulated = nullptr,
                                              machine::BoardFileTools board_file_tools = {},
                                              station::FileSteps* record_steps = nullptr) {
  const bool virtual_machine = simulated != nullptr;
  link::LinkOptions options = link::LinkOptions::for_machine(profile, virtual_machine, state_folder);
  auto started = link::Link::start(link::LinkSetup{std::move(transport),
                                                   "sim",
                                                   std::move(options),
                                                   profile,
                                                   state_folder,
                                                   virtual_machine,
                                                   std::move(make_station),
                                                   std::move(simulated),
                                                   {},
                                                   {},
                                                   std::move(board_file_tools),
                                                   record_steps});
  EXPECT_TRUE(started) << started.error().message();
  return started ? *started : nullptr;
}

// A link on a simulated machine, through its virtual transport, as the hub
// opens one.
inline std::shared_ptr<link::Link> start_virtual_link(const std::shared_ptr<virt::VirtualMachine>& machine,
                                                      const profiles::DeviceProfile& profile) {
  return start_link(machine->open_transport(), profile, {}, std::nullopt, machine);
}

// A command from its action name and arguments, which the test knows to be
// readable.
inline MachineCommand command(std::string_view name, std::string_view arguments = "{}") {
  auto parsed = MachineCommand::from_json(name, *json::parse_value(arguments));
  EXPECT_TRUE(parsed) << name << ": " << (parsed ? "" : parsed.error());
  return parsed ? std::move(*parsed) : MachineCommand{cmd::JogHeartbeat{}};
}

inline CommandAnswer run(link::Link& link, std::string_view name, std::string_view arguments = "{}") {
  return run_command(link, command(name, arguments));
}

// The answer's text, or "error: " and the refusal.
inline std::string text_of(const CommandAnswer& answer) {
  return answer ? json::to_compact(*answer) : "error: " + answer.error();
}

// The states of one link, with every console line, event and incident they
// handed out.
class StateLog {
 public:
  explicit StateLog(link::Link& link) : link_(&link) {}

  const json::Value& poll() {
    last_ = std::move(status_json(*link_)).into_value();
    for (const char* key : {"console", "events", "incidents"}) {
      for (const auto& row : last_[key]) news_[key].push_back(row);
    }
    return last_;
  }

  // Polls until `done` holds for the last state, at most `timeout`.
  ::testing::AssertionResult wait_for(const std::function<bool(const json::Value&)>& done,
                                      std::chrono::milliseconds timeout, std::string_view what) {
    const auto limit = std::chrono::steady_clock::now() + timeout;
    while (!done(poll())) {
      if (std::chrono::steady_clock::now() > limit) {
        return ::testing::AssertionFailure() << what << " not reached; last state " << json::to_compact(last_);
      }
      std::this_thread::sleep_for(2ms);
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult wait_idle(std::string_view what = "idle") {
    return wait_for([](const json::Value& s) { return s["link"] == "connected" && s["state"] == "idle"; }, 10s, what);
  }

  // The link is connected, idle, and has read the controller's settings.
  ::testing::AssertionResult wait_connected() {
    return wait_for(
        [this](const json::Value& s) {
          return s["link"] == "connected" && s["state"] == "idle" && has_event("settings");
        },
        10s, "connected and idle");
  }

  bool has_event(std::string_view kind) const {
    for (const auto& event : news_["events"]) {
      if (event["kind"] == kind) return true;
    }
    return false;
  }
  bool has_console(std::string_view text) const {
    for (const auto& line : news_["console"]) {
      if (line["text"] == text) return true;
    }
    return false;
  }

  const json::Value& last() const { return last_; }
  const json::Value& news(const char* key) { return news_[key]; }

 private:
  link::Link* link_;
  json::Value last_;
  json::Value news_ = {
      {"console", json::Value::array()}, {"events", json::Value::array()}, {"incidents", json::Value::array()}};
};

// A station of the test's own: it answers the commands named in `answers`
// and records every call it gets, in order.
class TestStation final : public CommandStation {
 public:
  std::map<std::string, CommandAnswer, std::less<>> answers;
  // Runs inside handle_command, the station and confirmations held.
  std::function<std::optional<CommandAnswer>(const MachineCommand&, link::Link&)> during;

  std::atomic<int> updates{0};  // state refreshes; the rest are calls

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  station::JobRecords& job_records() override { return records_; }
  std::optional<CommandAnswer> handle_command(const MachineCommand& c, link::Link& link,
                                              PendingConfirmations&) override {
    note("offer " + std::string(c.action_name()));
    if (during) {
      if (auto answer = during(c, link)) return answer;
    }
    const auto found = answers.find(c.action_name());
    if (found == answers.end()) return std::nullopt;
    return found->second;
  }
  // Noted "start_job unchecked" when the job's check did not run.
  CommandAnswer start_job(const StartJobRequest&, link::Link&, PendingConfirmations&, JobTiming,
                          link::StartCheck checked) override {
    note(checked ? "start_job" : "start_job unchecked");
    return nlohmann::json(nullptr);
  }
  CommandAnswer plan_settings_write(link::Link&, SettingValues, bool) override {
    note("plan_settings_write");
    return nlohmann::json(nullptr);
  }
  void after_command(const MachineCommand& c, link::Link&) override { note("after " + std::string(c.action_name())); }
  // As a station does: a running job records the STOP as its reason.
  void cancel_on_stop() override {
    note("cancel_on_stop");
    records_.record_reason("STOP requested");
  }
  void on_machine_update(const LinkStatus&, link::Link&, StationClock) override { ++updates; }
  bool busy() const override { return false; }
  void write_state(nlohmann::json& state) const override { state["probe"] = nullptr; }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  station::JobRecords records_;
};

// A factory that hands the link `station` (kept by the test, which must
// outlive the link's use of it through the pointer it keeps).
inline link::StationFactory station_factory(TestStation*& station) {
  return [&station](const profiles::DeviceProfile&) {
    auto made = std::make_unique<TestStation>();
    station = made.get();
    return made;
  };
}

}  // namespace vemro::vue::testing
