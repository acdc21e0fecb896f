#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Carries out emergency stops that are answered before they are carried
// out. A stop from an address that must wait after wrong codes is answered
// from its head, at once, as any request from there is: neither its answer
// nor the time the answer takes may tell a guesser whether its code was
// right, and the right one must still stop the machine.
namespace vemro::hub {

class StopRunner {
 public:
  // `stop` carries out one stop asked by the named device.
  explicit StopRunner(std::move_only_function<void(const std::string&)> stop);
  ~StopRunner();
  StopRunner(const StopRunner&) = delete;
  StopRunner& operator=(const StopRunner&) = delete;

  // Asks for a stop and returns at once. Stops asked while one is carried
  // out are carried out once more after it, as one: a flood of them costs
  // one stop at a time. Without its thread (the system would not start
  // one) the stop is carried out here.
  void ask(std::string device_name);

 private:
  void run();

  std::move_only_function<void(const std::string&)> stop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> asked_;  // the latest device that asked
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace vemro::hub
