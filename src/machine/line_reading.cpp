#include "machine/line_reading.hpp"

namespace vemro::machine {

LineReading line_reading(FirmwareFamily family, GrblState state) {
  switch (family) {
    case FirmwareFamily::Grbl:
      switch (state.kind) {
        case GrblState::Hold:
        case GrblState::Door:
        case GrblState::Home: return LineReading::Later;
        case GrblState::Sleep: return LineReading::Never;
        default: return LineReading::Now;
      }
    case FirmwareFamily::Marlin:
      // The translator holds a Marlin board by keeping every line it has
      // not sent yet, in order, until the resume.
      if (state.holds()) return LineReading::Later;
      return state.kind == GrblState::Home ? LineReading::MovesLater : LineReading::Now;
    case FirmwareFamily::Smoothieware:
    case FirmwareFamily::Duet:
      return state.holds() || state.kind == GrblState::Home ? LineReading::MovesLater : LineReading::Now;
  }
  return LineReading::Now;
}

}  // namespace vemro::machine
