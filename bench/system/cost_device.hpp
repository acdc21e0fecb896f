#pragma once

// A paired device of a running hub, as the system benchmarks drive it:
// one request per connection, with the bearer code and the device's id.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "hub/hub_process.hpp"
#include "hub/raw_client.hpp"

namespace vemro::system_bench {

// The environment of the measured hubs: English texts, a fixed host name.
inline const hub::testing::Environment kHubEnvironment = {"LANG=en_US.UTF-8", "COMPUTERNAME=atelier"};

class Device {
 public:
  using Clock = std::chrono::steady_clock;

  Device(const hub::testing::RunningHub& hub, std::string id) : hub_(hub), id_(std::move(id)) {}

  // A hub whose request threads are all taken closes a new connection
  // without a word and without serving it: the request is made again, for
  // at most a few seconds.
  hub::testing::Reply send(std::string_view method, std::string_view target, std::string_view body = {}) const {
    const std::string request = hub::testing::request_text(
        method, target, {{"Authorization", hub_.bearer()}, {"X-Vemro-Device", id_}, {"X-Vemro-Client", id_}}, body);
    const auto limit = Clock::now() + std::chrono::seconds(5);
    hub::testing::Reply reply = hub::testing::round_trip(hub_.port(), request);
    while (reply.status == 0 && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      reply = hub::testing::round_trip(hub_.port(), request);
    }
    return reply;
  }
  // The answer's body as JSON (discarded when it is not).
  nlohmann::json send_json(std::string_view method, std::string_view target, std::string_view body = {}) const {
    return nlohmann::json::parse(send(method, target, body).body, nullptr, false);
  }
  nlohmann::json call(std::string_view op, const nlohmann::json& args = nlohmann::json::object()) const {
    return send_json("POST", "/hub/v1/call", nlohmann::json{{"op", op}, {"args", args}}.dump());
  }
  nlohmann::json status() const { return send_json("GET", "/hub/v1/status"); }

  // Polls the status every few milliseconds until `done` holds; false
  // when it did not within the wait.
  bool status_until(const std::function<bool(const nlohmann::json&)>& done,
                    std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    const auto limit = Clock::now() + wait;
    while (!done(status())) {
      if (Clock::now() >= limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The controller connected and idle: the alarm it greets with (after a
  // start or a reset) is unlocked.
  bool make_idle() const {
    const auto known = [](const nlohmann::json& s) {
      return s.is_object() && s["link"] == "connected" && s["state"].is_string();
    };
    if (!status_until(known)) return false;
    if (status()["state"] == "idle") return true;
    (void)call("unlock");
    return status_until([](const nlohmann::json& s) { return s.is_object() && s["state"] == "idle"; });
  }

 private:
  const hub::testing::RunningHub& hub_;
  std::string id_;
};

}  // namespace vemro::system_bench
