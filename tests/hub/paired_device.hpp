#pragma once

// A paired device of a running test hub: requests over loopback with the
// kept code as bearer and the device's id, one connection each.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "hub/hub_process.hpp"
#include "hub/raw_client.hpp"

namespace vemro::hub::testing {

class PairedDevice {
 public:
  // `name` is the client's name that other devices see (the id when empty).
  PairedDevice(const RunningHub& hub, std::string id, std::string name = {});

  // A hub whose request threads are all taken closes a new connection
  // without an answer; under load, a device may make the request again
  // for this long instead of failing at once (never, by default).
  void retry_unanswered_for(std::chrono::milliseconds wait) { retry_for_ = wait; }
  // The loopback address the device connects from, 127.0.0.1 by default.
  // Devices that stand for separate ones take one each, as they would on
  // a network: the hub bounds some things per address.
  void connect_from(std::string address) { from_ = std::move(address); }

  Reply send(std::string_view method, std::string_view target, std::string_view body = {}) const;
  Reply call(std::string_view op, const nlohmann::json& args = nlohmann::json::object()) const;
  // The answer as an object (an empty one for any other answer), which a
  // caller may index freely.
  nlohmann::json get(std::string_view target) const;
  nlohmann::json status() const { return get("/hub/v1/status"); }
  // Polls the status until `done` holds, at most `limit`; the last status.
  nlohmann::json status_until(const std::function<bool(nlohmann::json&)>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  const RunningHub& hub_;
  std::string id_;
  std::string name_;
  std::chrono::milliseconds retry_for_{0};
  std::string from_ = "127.0.0.1";
};

// The body as an object, or an empty one when it is not.
nlohmann::json object_of(std::string_view body);

}  // namespace vemro::hub::testing
