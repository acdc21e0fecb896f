#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/enum_names.hpp"

namespace vemro::profiles {

// How the clients' G-code output writes a dwell.
enum class DwellUnits : std::uint8_t { p_seconds, p_milliseconds, s_seconds };
template <>
struct EnumNames<DwellUnits> {
  static constexpr std::array<std::string_view, 3> names = {"p_seconds", "p_milliseconds", "s_seconds"};
};

// How the clients' G-code output writes comments.
enum class CommentChars : std::uint8_t { parentheses, semicolon };
template <>
struct EnumNames<CommentChars> {
  static constexpr std::array<std::string_view, 2> names = {"parentheses", "semicolon"};
};

// Options of the G-code that clients produce for this machine. The hub only
// keeps them, and tells whether they are all at their default.
struct PostSettings {
  std::optional<DwellUnits> dwell_units;
  std::optional<CommentChars> comment_chars;
  std::optional<char32_t> escape_char;  // one Unicode scalar value
  bool suppress_comments = false;
  bool verbose = false;
  bool has_atc = false;
  bool tool_table = false;

  // True when every setting is absent or false (writers then leave "post" out).
  bool is_default() const;

  bool operator==(const PostSettings&) const = default;
};

// Vacuum and coolant switched by G-code. A default-constructed record is the
// default one: neither accessory present, M7/M9 and M8/M9, both stopped after
// a job.
struct Accessories {
  bool has_vacuum = false;
  std::string vacuum_on = "M7";
  std::string vacuum_off = "M9";
  bool stop_vacuum = true;
  bool has_coolant = false;
  std::string coolant_on = "M8";
  std::string coolant_off = "M9";
  bool stop_coolant = true;
  // Named G-code texts kept for the clients, names in byte order.
  std::map<std::string, std::string> custom_gcode;

  // The lines that switch the present accessories off, vacuum first, each a
  // single printable ASCII line; at most one of each, never twice the same.
  std::vector<std::string> stop_commands() const;

  bool operator==(const Accessories&) const = default;
};

// Tuning of the clients' motion simulation; kept, never computed with.
struct SimulationTuning {
  double junction_deviation = 0.01;
  double min_corner_speed = 0.0;
  double cut_speed_scale = 100.0;
  double global_speed_scale = 100.0;

  bool operator==(const SimulationTuning&) const = default;
};

// Splits `text` at CR and LF into lines the controller can take as they are:
// trimmed, not empty, at most 255 bytes and printable ASCII only. A text
// from a client can then never slip a second line, a real-time byte or a
// control byte into the controller's stream.
std::vector<std::string> safe_command_lines(std::string_view text);

}  // namespace vemro::profiles
