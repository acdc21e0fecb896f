/*
 * Puts one simulated controller behind a mutex so that several threads can use it. A profile
 * becomes a Simulator, a core with a serial front or a Duet device, which is then wrapped in a
 * shared machine. Links from open_transport() drive it through quiet_ms(), advance() and input();
 * each of these takes the lock, then turns to the Duet device if there is one and to the serial
 * front otherwise. The speed factor and the count of opened links are read and changed without
 * that lock.
 */
#include "virtual/virtual_machine.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "i18n/text.hpp"
#include "virtual/virtual_link.hpp"

namespace vemro::virt {

namespace {

// Greets as a board does when its port opens: the banner between line ends.
void greet_again(CncSim& core) {
  // Output written so far is taken and dropped, so that the new banner stands alone.
  core.take_output();
  core.write_banner();
}

std::string_view kind_name(SimKind kind) {
  switch (kind) {
    case SimKind::Grbl: return "GRBL";
    case SimKind::FluidNc: return "FluidNC";
    case SimKind::Marlin: return "Marlin";
    case SimKind::Smoothieware: return "Smoothieware";
    case SimKind::Duet: return "Duet";
  }
  return "";
}

}  // namespace

std::expected<Simulator, std::string> VirtualMachine::build(SimSetup setup, SimKind kind) {
  switch (kind) {
    case SimKind::Grbl: return Simulator{CncSim(std::move(setup)), kind, SerialSim(), nullptr};
    case SimKind::FluidNc: {
      Simulator simulator{CncSim(std::move(setup)), kind, SerialSim(), nullptr};
      simulator.core.set_banner(std::string(CncSim::kFluidNcBanner));
      greet_again(simulator.core);
      return simulator;
    }
    case SimKind::Marlin: return Simulator{CncSim(std::move(setup)), kind, SerialSim(MarlinSim{}), nullptr};
    case SimKind::Duet: {
      Simulator simulator{CncSim(std::move(setup)), kind, SerialSim(), nullptr};
      // Once this is set, advance(), input(), link_opened() and quiet_ms() no longer reach the
      // serial front.
      simulator.duet = DuetDevice::build(simulator.core);
      return simulator;
    }
    case SimKind::Smoothieware: return Simulator{CncSim(std::move(setup)), kind, SerialSim(SmoothieSim{}), nullptr};
  }
  return std::unexpected(i18n::format("le contrôleur virtuel {} n'est pas disponible dans cette version",
                                      "the virtual {} controller is not available in this build", kind_name(kind)));
}

std::shared_ptr<VirtualMachine> VirtualMachine::into_shared(Simulator simulator) {
  // Shared ownership from the start is what lets open_transport() call shared_from_this().
  return std::shared_ptr<VirtualMachine>(new VirtualMachine(std::move(simulator)));
}

std::expected<std::shared_ptr<VirtualMachine>, std::string> VirtualMachine::from_profile(
    const profiles::DeviceProfile& profile) {
  auto simulator = build(setup_from_profile(profile), sim_kind_for(profile.firmware));
  if (!simulator) return std::unexpected(std::move(simulator.error()));
  return into_shared(std::move(*simulator));
}

std::expected<void, std::string> VirtualMachine::set_speed_factor(double factor) {
  // Only a finite excess is refused: 2000 gives the error, while infinity, NaN, zero and negatives
  // are stored as 0, which makes a link's read run the simulation to rest.
  if (std::isfinite(factor) && factor > kMaxSpeedFactor) {
    return std::unexpected(i18n::text_string(
        "facteur de vitesse trop grand : la machine virtuelle va au plus 1000 fois plus vite que le temps réel",
        "speed factor too large: the virtual machine runs at most 1000 times faster than real time"));
  }
  speed_factor_.store(std::isfinite(factor) && factor > 0 ? factor : 0.0);
  return {};
}

std::unique_ptr<link::Transport> VirtualMachine::open_transport() {
  // The link keeps its own shared_ptr, so the machine lives at least as long as the transport.
  return std::make_unique<VirtualLink>(VirtualLink::open(shared_from_this()));
}

link::ToolpathTrace VirtualMachine::trace_since(std::uint64_t index) const {
  TraceSlice slice;
  {
    // Only the copy is made under the lock; converting it afterwards does not hold up a running
    // session. The trimmed flag is not passed on, but a first_index above the index asked for
    // tells the same.
    std::lock_guard lock(mutex_);
    slice = sim_.core.trace.since(index);
  }
  link::ToolpathTrace trace{slice.first_index, {}};
  trace.segments.reserve(slice.segments.size());
  for (const TraceSegment& segment : slice.segments) {
    trace.segments.push_back({segment.from, segment.to, static_cast<std::uint8_t>(segment.kind)});
  }
  return trace;
}

bool VirtualMachine::restart_halted_board() {
  std::lock_guard lock(mutex_);
  return sim_.serial.restart_halted_board(sim_.core);
}

void VirtualMachine::link_opened() {
  // The first link gets no extra greeting; each later one makes the board greet or react as to a
  // new connection.
  if (links_opened_.fetch_add(1) == 0) return;
  std::lock_guard lock(mutex_);
  if (sim_.duet) return sim_.duet->on_connect();
  sim_.serial.on_connect(sim_.core);
}

std::uint64_t VirtualMachine::since_start_ms() const {
  const auto elapsed = std::chrono::steady_clock::now() - started_at_;
  // Clamped while still signed, as a negative count would turn huge in the unsigned cast.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0));
}

std::string VirtualMachine::advance(double simulated_ms) {
  const std::uint64_t now_ms = since_start_ms();
  std::lock_guard lock(mutex_);
  if (sim_.duet) return sim_.duet->advance(sim_.core, simulated_ms, now_ms);
  // Run before taking, so the caller gets what this very step produced.
  sim_.serial.run_for(sim_.core, simulated_ms);
  return sim_.serial.take_output(sim_.core);
}

double VirtualMachine::quiet_ms() const {
  std::lock_guard lock(mutex_);
  // Zero makes the link fall back to its shortest pause, whatever the speed factor.
  if (sim_.duet) return 0;
  return sim_.serial.quiet_ms(sim_.core);
}

void VirtualMachine::input(std::string_view bytes) {
  const std::uint64_t now_ms = since_start_ms();
  std::lock_guard lock(mutex_);
  if (sim_.duet) return sim_.duet->input(sim_.core, bytes, now_ms);
  sim_.serial.input(sim_.core, bytes);
}

std::expected<std::shared_ptr<link::SimulatedMachine>, std::string> simulated_machine_for(
    const profiles::DeviceProfile& profile) {
  // The pointer converts to its interface type inside the expected; an error text passes through
  // unchanged.
  return VirtualMachine::from_profile(profile);
}

}  // namespace vemro::virt
