#pragma once

// The simulated GRBL controller behind a link, in memory: what the session
// writes goes into a CncSim, which runs for the real time elapsed since the
// previous read (times a speed factor) and answers. A read with nothing to
// give waits 1 ms, as a serial port's read time-out would. The test side
// can mute the controller, make the next read fail, and look at every byte
// the link wrote.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "link/transport.hpp"
#include "profiles/device_profile.hpp"
#include "virtual/cnc_sim.hpp"
#include "virtual/setup_from_profile.hpp"

namespace vemro::link::testing {

// A GRBL machine that needs no homing, with no limits in the way and fast
// enough for long jobs: 60 m/min, 10 m/s².
inline virt::SimSetup quick_setup(const profiles::DeviceProfile& profile) {
  virt::SimSetup setup = virt::setup_from_profile(profile);
  setup.initial_carriage_offset = {0, 0, 0};
  for (const auto& [number, value] : {std::pair<std::uint32_t, std::string>{20, "0"}, {21, "0"}, {22, "0"}}) {
    setup.settings.emplace_back(number, value);
  }
  for (std::uint32_t axis = 0; axis < 3; ++axis) {
    setup.settings.emplace_back(110 + axis, "60000.000");
    setup.settings.emplace_back(120 + axis, "10000.000");
  }
  return setup;
}

class SimController {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SimController(virt::SimSetup setup, double speed = 1.0) : sim_(std::move(setup)), speed_(speed) {}

  std::unique_ptr<Transport> transport();

  // Everything the link wrote, and when it first wrote a given byte.
  std::string written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::optional<Clock::time_point> first_write_of(char byte) const {
    std::lock_guard lock(mutex_);
    return first_write_[static_cast<unsigned char>(byte)];
  }
  // Waits until what the link wrote satisfies `done`, at most `timeout`.
  bool wait_written(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(written_); });
  }
  // The controller goes on running but its answers are lost.
  void mute() {
    std::lock_guard lock(mutex_);
    muted_ = true;
  }
  void fail_reads(std::string text) {
    std::lock_guard lock(mutex_);
    read_failure_ = std::move(text);
  }
  // Runs `f` on the simulator under its lock.
  template <class F>
  auto with_sim(F&& f) {
    std::lock_guard lock(mutex_);
    return f(sim_);
  }

 private:
  class Port;

  platform::IoResult<std::size_t> read(std::span<char> buffer) {
    {
      std::lock_guard lock(mutex_);
      if (read_failure_) return std::unexpected(platform::IoError{platform::IoKind::ConnectionAborted, *read_failure_});
      const auto now = Clock::now();
      if (last_read_) {
        sim_.run_for(std::chrono::duration<double, std::milli>(now - *last_read_).count() * speed_);
      }
      last_read_ = now;
      if (muted_) sim_.take_output();
      pending_ += sim_.take_output();
      if (!pending_.empty()) {
        const std::size_t n = std::min(buffer.size(), pending_.size());
        std::memcpy(buffer.data(), pending_.data(), n);
        pending_.erase(0, n);
        return n;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }

  platform::IoResult<void> write_all(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (const char c : bytes) {
      auto& first = first_write_[static_cast<unsigned char>(c)];
      if (!first) first = now;
    }
    written_.append(bytes);
    sim_.input(bytes);
    changed_.notify_all();
    return {};
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  virt::CncSim sim_;
  double speed_;
  std::optional<Clock::time_point> last_read_;
  std::string pending_;
  std::string written_;
  std::optional<Clock::time_point> first_write_[256];
  bool muted_ = false;
  std::optional<std::string> read_failure_;
};

class SimController::Port final : public Transport {
 public:
  explicit Port(SimController& controller) : controller_(&controller) {}
  platform::IoResult<std::size_t> read(std::span<char> buffer) override { return controller_->read(buffer); }
  platform::IoResult<void> write_all(std::string_view bytes) override { return controller_->write_all(bytes); }

 private:
  SimController* controller_;
};

inline std::unique_ptr<Transport> SimController::transport() { return std::make_unique<Port>(*this); }

}  // namespace vemro::link::testing
