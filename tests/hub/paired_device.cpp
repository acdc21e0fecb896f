/*
 * Sends a paired device's requests to a running hub and turns the answers into JSON objects.
 * Calls, reads and status polls all go through send, so its headers and its retry apply to them
 * too.
 */
#include "hub/paired_device.hpp"

#include <thread>

namespace vemro::hub::testing {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

PairedDevice::PairedDevice(const RunningHub& hub, std::string id, std::string name)
    : hub_(hub), id_(std::move(id)), name_(name.empty() ? id_ : std::move(name)) {}

Reply PairedDevice::send(std::string_view method, std::string_view target, std::string_view body) const {
  const std::string request = request_text(
      method, target, {{"Authorization", hub_.bearer()}, {"X-Vemro-Device", id_}, {"X-Vemro-Client", name_}}, body);
  const auto limit = Clock::now() + retry_for_;
  Reply reply = round_trip(hub_.port(), request, from_.c_str());
  // Status 0 means no answer came. With the default wait of 0 ms the limit has already passed
  // here, so the request goes out just once.
  while (reply.status == 0 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reply = round_trip(hub_.port(), request, from_.c_str());
  }
  return reply;
}

Reply PairedDevice::call(std::string_view op, const json& args) const {
  return send("POST", "/hub/v1/call", json{{"op", op}, {"args", args}}.dump());
}

json PairedDevice::get(std::string_view target) const { return object_of(send("GET", target).body); }

json PairedDevice::status_until(const std::function<bool(json&)>& done, std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  json state = status();
  // The returned status has always been through done, even when time runs out, and done may have
  // changed it.
  while (!done(state) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state = status();
  }
  return state;
}

json object_of(std::string_view body) {
  // With exceptions turned off, broken text gives a discarded value, which is no object and so
  // becomes the empty one.
  json value = json::parse(body, nullptr, false);
  return value.is_object() ? value : json::object();
}

}  // namespace vemro::hub::testing
