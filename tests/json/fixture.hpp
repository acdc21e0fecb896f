/*
 * Defines a machine description with its nested types, and the record objects that tell the typed
 * JSON layer how to read and write them. machine_record() refers to the records of its parts, so
 * one read or write of a Machine passes through all of them. Each record is a function-local
 * static, built on first use and handed out by reference.
 */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"

// A small machine description that exercises every kind of the typed
// layer: required, optional and defaulted fields, enumerations, a triple,
// a list of records, a string map, a character and a tagged part.
namespace vemro::json::testing {

// The names are tied to the enumerators by position alone, so both lists must keep the same order.
enum class Unit : std::uint8_t { Millimeters, Inches };
inline constexpr std::string_view kUnitNames[] = {"millimeters", "inches"};

enum class Change : std::uint8_t { Ignore, PauseM0, M6 };
inline constexpr std::string_view kChangeNames[] = {"ignore", "pause_m0", "m6"};

struct Spot {
  std::string name;
  double x = 0;
  double y = 0;
  std::optional<double> z;
  bool operator==(const Spot&) const = default;
};

// These defaults differ on purpose from the probe a Machine starts with, so a test can tell an
// empty probe object from a missing one.
struct Probe {
  std::array<double, 3> offset{5, 5, 15};
  double feed = 500;
  bool operator==(const Probe&) const = default;
};

struct NoLink {
  bool operator==(const NoLink&) const = default;
};
struct SerialLink {
  std::optional<std::string> port;
  std::uint32_t baud = 0;
  bool dtr = false;
  bool operator==(const SerialLink&) const = default;
};
struct TcpLink {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const TcpLink&) const = default;
};
using Link = std::variant<NoLink, SerialLink, TcpLink>;

struct Machine {
  std::string name = "GRBL";
  Unit units = Unit::Millimeters;
  std::array<double, 3> area{300, 300, 50};
  std::optional<double> rpm;
  bool jog = true;
  double s_max = 10000;
  // Not the variant's first alternative, so a missing link stays distinguishable from one of type
  // "none".
  Link link = SerialLink{std::nullopt, 115200, true};
  std::vector<Spot> spots;
  std::map<std::string, std::string> gcode;
  std::optional<char32_t> escape;
  std::optional<Change> change;
  Probe probe{{0, 0, 20}, 100};
  bool operator==(const Machine&) const = default;
};

inline const Record<Spot>& spot_record() {
  // The order of the fields counts: a record may also be given as an array, where ["q", 3, 4, 5]
  // fills name, x, y and z in turn.
  static const Record<Spot> record("Spot", required("name", &Spot::name), required("x", &Spot::x),
                                   required("y", &Spot::y), field("z", &Spot::z));
  return record;
}

inline const Record<Probe>& probe_record() {
  static const Record<Probe> record("Probe", field("offset", &Probe::offset), field("feed", &Probe::feed));
  return record;
}

inline const Tagged<Link>& link_part() {
  static const Record<NoLink> none = Record<NoLink>::variant("Link::None");
  static const Record<SerialLink> serial =
      Record<SerialLink>::variant("Link::Serial", field("port", &SerialLink::port), required("baud", &SerialLink::baud),
                                  required("dtr", &SerialLink::dtr));
  static const Record<TcpLink> tcp =
      Record<TcpLink>::variant("Link::Tcp", required("host", &TcpLink::host), required("port", &TcpLink::port));
  // The value under "type" selects the alternative, whose record then reads the remaining keys.
  static const Tagged<Link> part("Link", "type", variant("none", none), variant("serial", serial), variant("tcp", tcp));
  return part;
}

inline const Record<Machine>& machine_record() {
  static const Record<Machine> record(
      "Machine", field("name", &Machine::name), field("units", &Machine::units, enumeration<Unit>(kUnitNames)),
      field("area", &Machine::area), field("rpm", &Machine::rpm).omitted_when_default(), field("jog", &Machine::jog),
      field("s_max", &Machine::s_max), field("link", &Machine::link, link_part()),
      field("spots", &Machine::spots, spot_record()), field("gcode", &Machine::gcode),
      field("escape", &Machine::escape), field("change", &Machine::change, enumeration<Change>(kChangeNames)),
      field("probe", &Machine::probe, probe_record()));
  return record;
}

}  // namespace vemro::json::testing
