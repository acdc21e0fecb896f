#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/transport.hpp"

namespace vemro::profiles {
struct DeviceProfile;
}

namespace vemro::link {

// One recorded move of a simulated machine: start and end X, Y, Z, and the
// kind of move (0 rapid, 1 feed, 2 jog, 3 probe, 4 homing).
struct TraceSegment {
  std::array<double, 3> from{};
  std::array<double, 3> to{};
  std::uint8_t kind = 0;
  bool operator==(const TraceSegment&) const = default;
};

// The tool path recorded from some index on. A long run keeps only its
// latest segments, so the first one given may come after the index asked.
struct ToolpathTrace {
  std::uint64_t first = 0;  // index of segments[0]
  std::vector<TraceSegment> segments;
};

// The hub's simulated controller as the link sees it. The simulators live
// above the link, which reaches one only through this interface; the hub
// hands the link a factory (LinkMakers). Every method may be called from
// any thread: the link's session thread uses the transport it opened, the
// request threads read the trace and change the speed.
class SimulatedMachine {
 public:
  virtual ~SimulatedMachine() = default;

  // A new connection to the controller; every one after the first finds
  // the controller greeting again, as a board does when its port opens.
  virtual std::unique_ptr<Transport> open_transport() = 0;

  // Set: the simulated USB cable is out, and no link opens.
  virtual bool cable_unplugged() const = 0;

  // A simulated board that halted for good (a Marlin board after M112 or a
  // limit hit) starts again, as its reset button would make it; false when
  // no board is halted so.
  virtual bool restart_halted_board() = 0;

  // Simulated milliseconds per real millisecond; 0 runs every read to rest.
  virtual double speed_factor() const = 0;
  // A text for people when the factor is refused.
  virtual std::expected<void, std::string> set_speed_factor(double factor) = 0;

  // The segments recorded from `index` on.
  virtual ToolpathTrace trace_since(std::uint64_t index) const = 0;
};

// Builds the simulated machine of a profile, or says in words why this
// build cannot.
using SimulatedMachineFactory =
    std::function<std::expected<std::shared_ptr<SimulatedMachine>, std::string>(const profiles::DeviceProfile&)>;

}  // namespace vemro::link
