#pragma once

// Clients that poll a running hub's status, each on a thread of its own
// and from a loopback address of its own, until the object goes: back to
// back (period 0), or each once a period, their starts spread over it as
// independent clients' are. They carry one device id, so that the hub
// keeps one paired device for them all, or one id each, so that it keeps
// as many paired devices as there are clients.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "hub/loopback_clients.hpp"

namespace vemro::system_bench {

class StatusPollers {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Devices { One, EachItsOwn };

  StatusPollers(std::uint16_t port, const std::string& bearer, int clients, std::chrono::milliseconds period,
                Devices devices = Devices::One)
      : address_(platform::SocketAddress::loopback_v4(port)) {
    for (int i = 0; i < clients; ++i) {
      const std::string device = devices == Devices::One ? "pollers" : "poller-" + std::to_string(i);
      const std::string request = "GET /hub/v1/status HTTP/1.1\r\nHost: hub\r\nX-Vemro-Device: " + device +
                                  "\r\nAuthorization: " + bearer + "\r\n\r\n";
      threads_.emplace_back([this, i, clients, period, request] {
        auto next = Clock::now() + period * i / clients;
        while (!done_) {
          if (period > std::chrono::milliseconds(0)) {
            std::this_thread::sleep_until(next);
            next += period;
          }
          const bool failed = hub::bench::one_request(address_, request, hub::bench::client_address(i)) < 0;
          (failed ? failed_ : answered_).fetch_add(1);
        }
      });
    }
  }
  ~StatusPollers() { stop(); }
  StatusPollers(const StatusPollers&) = delete;
  StatusPollers& operator=(const StatusPollers&) = delete;

  void stop() {
    done_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // Polls answered, and polls that failed (a hub whose request threads are
  // all taken closes a new connection without a word).
  std::int64_t answered() const { return answered_.load(); }
  std::int64_t failed() const { return failed_.load(); }

 private:
  const platform::SocketAddress address_;
  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> answered_{0};
  std::atomic<std::int64_t> failed_{0};
  std::vector<std::thread> threads_;
};

}  // namespace vemro::system_bench
