#pragma once

// A paired device of a running hub, as the system benchmarks drive it.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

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
};

}  // namespace vemro::system_bench
