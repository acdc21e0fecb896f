#pragma once

// The simulated GRBL controller served on loopback TCP, as a network
// controller (an ESP32 bridge, say) that the hub reaches with --reseau:
// the benchmark then sees every byte the hub sends it, and notes the
// moment each reset byte (0x18) arrives.
//
// One thread serves one connection at a time: it waits for bytes at most
// a millisecond, hands them to the simulator, lets the simulated time pass
// (the real time elapsed times the speed factor; 0: run to rest) and
// writes what the controller said.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/tcp_listener.hpp"
#include "virtual/virtual_machine.hpp"

namespace vemro::system_bench {

class ServedGrbl {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens on a free loopback port; null when the simulator or the
  // listener cannot be made.
  static std::unique_ptr<ServedGrbl> start(double speed_factor);
  ~ServedGrbl();
  ServedGrbl(const ServedGrbl&) = delete;
  ServedGrbl& operator=(const ServedGrbl&) = delete;

  // "127.0.0.1:<port>", for --reseau.
  std::string address() const;

  // The arrival of the first reset byte at or after `since`, waiting at
  // most `wait` for it.
  std::optional<Clock::time_point> reset_since(Clock::time_point since, std::chrono::milliseconds wait);

 private:
  ServedGrbl(std::shared_ptr<virt::VirtualMachine> machine, platform::TcpListener listener, double speed_factor);
  void serve();
  void serve_connection(platform::TcpStream& stream);

  std::shared_ptr<virt::VirtualMachine> machine_;
  platform::TcpListener listener_;
  double speed_factor_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable reset_arrived_;
  std::vector<Clock::time_point> resets_;  // under mutex_

  std::thread thread_;
};

}  // namespace vemro::system_bench
