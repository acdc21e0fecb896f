#pragma once

#include <cstdint>
#include <string_view>

namespace vemro::machine {

// Which controller answers on the link, as far as the driver could tell.
enum class ControllerKind : uint8_t {
  Grbl = 0,
  GrblHal = 1,
  FluidNc = 2,
  Smoothieware = 3,
  Marlin = 4,
  Duet = 5,
};

// The name shown to users: "GRBL", "grblHAL", "FluidNC", "Smoothieware",
// "Marlin", "Duet".
constexpr std::string_view controller_kind_name(ControllerKind kind) {
  switch (kind) {
    case ControllerKind::Grbl: return "GRBL";
    case ControllerKind::GrblHal: return "grblHAL";
    case ControllerKind::FluidNc: return "FluidNC";
    case ControllerKind::Smoothieware: return "Smoothieware";
    case ControllerKind::Marlin: return "Marlin";
    case ControllerKind::Duet: return "Duet";
  }
  return "GRBL";
}

// Whether the controller tells its travel ($130 to $132): the GRBL family
// does; the boards behind a translator (Marlin, Smoothieware, Duet) keep
// theirs in their own configuration and report none.
constexpr bool reports_travel(ControllerKind kind) {
  return kind == ControllerKind::Grbl || kind == ControllerKind::GrblHal || kind == ControllerKind::FluidNc;
}

}  // namespace vemro::machine
