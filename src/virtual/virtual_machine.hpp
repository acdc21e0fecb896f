#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "link/simulated_machine.hpp"
#include "profiles/device_profile.hpp"
#include "virtual/cnc_sim.hpp"
#include "virtual/duet_device.hpp"
#include "virtual/serial_sim.hpp"
#include "virtual/setup_from_profile.hpp"
#include "virtual/sim_setup.hpp"
#include "virtual/trace_ring.hpp"

namespace vemro::virt {

// A simulated controller as built, before it is shared: the motion core,
// the kind of controller that speaks through it, and the board in front.
struct Simulator {
  CncSim core;
  SimKind kind = SimKind::Grbl;
  SerialSim serial;
  std::unique_ptr<DuetDevice> duet;  // a Duet board speaks instead of `serial`
};

// The hub's simulated machine, shared by the link's session thread (through
// its virtual transport) and by the threads that read its tool-path trace
// or change its speed. The simulator is under one lock; the speed factor,
// the cable flag and the count of links are atomics read without it.
// The simulation has no clock of its own: it advances only when a virtual
// transport reads.
class VirtualMachine final : public link::SimulatedMachine, public std::enable_shared_from_this<VirtualMachine> {
 public:
  // Simulated milliseconds per real millisecond, at most.
  static constexpr double kMaxSpeedFactor = 1000;

  // Builds the simulator of a kind; the FluidNC kind greets with FluidNC's
  // banner. A kind that this build does not hold gives a text for people.
  static std::expected<Simulator, std::string> build(SimSetup setup, SimKind kind);
  // Speed factor 1, no link yet.
  static std::shared_ptr<VirtualMachine> into_shared(Simulator simulator);
  // setup_from_profile, the kind of the profile's firmware, build and
  // into_shared.
  static std::expected<std::shared_ptr<VirtualMachine>, std::string> from_profile(
      const profiles::DeviceProfile& profile);

  // A VirtualLink on this machine.
  std::unique_ptr<link::Transport> open_transport() override;

  double speed_factor() const override { return speed_factor_.load(); }
  // Stores a finite factor above 0, and 0 (every read runs the simulation
  // to rest) for anything else. A finite factor above kMaxSpeedFactor is
  // refused with a text for people: one read would simulate days under
  // the lock.
  std::expected<void, std::string> set_speed_factor(double factor) override;

  // Set: the simulated USB cable is out, and a virtual link cannot open.
  bool cable_unplugged() const override { return cable_unplugged_.load(); }
  void set_cable_unplugged(bool unplugged) { cable_unplugged_.store(unplugged); }

  // The tool-path segments recorded from `index` on.
  link::ToolpathTrace trace_since(std::uint64_t index) const override;

  // A halted simulated Marlin board starts again (MarlinSim::restart).
  bool restart_halted_board() override;

  // ---- The virtual transport's side ----

  // Counts a new link; every link after the first finds the controller
  // greeting again, as a board does when its port is opened anew.
  void link_opened();
  // Lets `simulated_ms` pass (infinite: until nothing changes any more)
  // and takes what the controller wrote.
  std::string advance(double simulated_ms);
  // Hands bytes to the controller; no time passes.
  void input(std::string_view bytes);
  // How many simulated ms may pass before the controller does anything
  // of its own (CncSim::quiet_ms); 0 for the boards in front of the core.
  double quiet_ms() const;

 private:
  explicit VirtualMachine(Simulator simulator) : sim_(std::move(simulator)) {}

  // Real milliseconds since the machine was built: the Duet translator's clock.
  std::uint64_t since_start_ms() const;

  std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  Simulator sim_;  // under mutex_
  std::atomic<double> speed_factor_{1.0};
  std::atomic<std::uint64_t> links_opened_{0};
  std::atomic<bool> cable_unplugged_{false};
};

// The link's maker of simulated machines (LinkMakers): from_profile, as
// the link sees it.
std::expected<std::shared_ptr<link::SimulatedMachine>, std::string> simulated_machine_for(
    const profiles::DeviceProfile& profile);

}  // namespace vemro::virt
