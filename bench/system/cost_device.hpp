#pragma once

// A paired device of a running hub, as the system benchmarks drive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "hub/hub_process.hpp"
#include "hub/paired_device.hpp"

namespace vemro::system_bench {

// The environment of the measured hubs: English texts, a fixed host name.
inline const hub::testing::Environment kHubEnvironment = {"LANG=en_US.UTF-8", "COMPUTERNAME=atelier"};

// Under load, a request that the hub closed unanswered (all its request
// threads taken) is made again, for at most a few seconds.
class Device : public hub::testing::PairedDevice {
 public:
  Device(const hub::testing::RunningHub& hub, std::string id) : PairedDevice(hub, std::move(id)) {
    retry_unanswered_for(std::chrono::seconds(5));
  }

  // Polls the status until `done` holds; false when it did not within the wait.
  bool reached(const std::function<bool(nlohmann::json&)>& done,
               std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    nlohmann::json last = status_until(done, wait);
    return done(last);
  }

  // The controller connected and idle: the alarm it greets with (after a
  // start or a reset) is unlocked.
  bool make_idle() const {
    const auto known = [](const nlohmann::json& s) {
      return s.is_object() && s["link"] == "connected" && s["state"].is_string();
    };
    if (!reached(known)) return false;
    if (status()["state"] == "idle") return true;
    (void)call("unlock");
    return reached([](const nlohmann::json& s) { return s.is_object() && s["state"] == "idle"; });
  }

  // Queues the job of `body` and starts it, then waits until it streams;
  // what went wrong otherwise.
  std::optional<std::string> start_streaming(const std::string& body) const {
    using nlohmann::json;
    if (!make_idle()) return "the controller is not idle: " + status().dump();
    const json queued = hub::testing::object_of(send("POST", "/hub/v1/jobs", body).body);
    if (!queued.contains("id")) return "the job was not queued: " + queued.dump();
    const std::string start = "/hub/v1/jobs/" + std::to_string(queued["id"].get<std::uint64_t>()) + "/start";
    // Just after a stop the controller may still be restarting, or be in
    // alarm, while the status still shows it idle (the state is stored
    // every 50 ms): the start is then refused, and asked again once the
    // controller is idle, for a few seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const json asked = hub::testing::object_of(call("ask", {{"action", "start_job"}}).body);
      if (!asked.contains("result")) return "no confirmation: " + asked.dump();
      const auto started = send("POST", start, json{{"confirmation", asked["result"]["id"]}}.dump());
      if (started.status == 200) break;
      if (started.status != 409 || std::chrono::steady_clock::now() > until) {
        return "the job did not start: " + started.body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!make_idle()) return "the controller is not idle: " + status().dump();
    }
    if (!reached(job_streams)) return "the job does not stream: " + status().dump();
    return std::nullopt;
  }

  static bool job_streams(const nlohmann::json& status) {
    return status.is_object() && status["job"].is_object() && status["job"]["acked"].is_number() &&
           status["job"]["acked"].get<std::uint64_t>() > 50;
  }

  // The job has ended for the controller and for the queue (which learns
  // it at the next refresh of the machine's state).
  static bool job_ended(const nlohmann::json& status) {
    return status.is_object() && !status["job"].is_object() && status["hub"].is_object() &&
           status["hub"]["owner"].is_null();
  }
};

}  // namespace vemro::system_bench
