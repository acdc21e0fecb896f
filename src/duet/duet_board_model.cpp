/*
 * Turns the board's object model answers into a typed snapshot that the translator can read at any
 * time. Each answer carries a key and a result, and apply rewrites the part of the snapshot that
 * the key names. Lookups go through small helpers that replace missing or mistyped values by a
 * default, so a partial answer is still applied. Positions are stored in the board's axis order,
 * and xyz_of finds X, Y and Z in them by letter.
 */
#include "duet/duet_board_model.hpp"

#include <algorithm>
#include <cmath>

#include "json/value.hpp"

namespace vemro::duet {

namespace {

// The index of a word is the value of its DuetStatus, so both lists must change together: "paused"
// is at 6, as is DuetStatus::Paused. Entry 0 stands for NoStatus.
constexpr std::string_view kStatusWords[] = {"",           "starting", "updating",     "off",        "halted",
                                             "pausing",    "paused",   "resuming",     "cancelling", "processing",
                                             "simulating", "busy",     "changingTool", "idle"};

// Gives a shared null instead of failing, so lookups can be chained through absent levels. The
// reference otherwise points into `value`, which must outlive it.
const json::Value& member(const json::Value& value, std::string_view key) {
  static const json::Value kNull;
  if (!value.is_object()) return kNull;
  const auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

double number_or(const json::Value& value, double otherwise) {
  return value.is_number() ? value.get<double>() : otherwise;
}

// A non-negative JSON integer.
std::optional<std::uint64_t> integer(const json::Value& value) {
  // JSON 5 is accepted, while -5 and 5.0 are not, being signed and floating point.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::string> text(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}


}  // namespace

DuetStatus status_from_word(std::string_view word) {
  for (std::size_t i = 1; i < std::size(kStatusWords); ++i) {
    if (kStatusWords[i] == word) return static_cast<DuetStatus>(i);
  }
  return DuetStatus::NoStatus;
}

// Starting, Updating, Off and NoStatus all fall to "Sleep". Hold:1 is a hold still slowing down
// and Hold:0 one that is complete.
std::string_view grbl_state_of(DuetStatus status) {
  switch (status) {
    case DuetStatus::Halted: return "Alarm";
    case DuetStatus::Pausing: return "Hold:1";
    case DuetStatus::Paused: return "Hold:0";
    case DuetStatus::Resuming:
    case DuetStatus::Cancelling:
    case DuetStatus::Processing:
    case DuetStatus::Busy:
    case DuetStatus::ChangingTool: return "Run";
    case DuetStatus::Simulating: return "Check";
    case DuetStatus::Idle: return "Idle";
    default: return "Sleep";
  }
}

std::expected<std::string, std::string> DuetBoardModel::apply(std::string_view body) {
  auto parsed = json::parse_value(body);
  if (!parsed) return std::unexpected(parsed.error().text());
  // A missing or non-string key becomes "", which matches no branch and ends in the error below.
  const std::string key = text(member(*parsed, "key")).value_or("");
  const json::Value& result = member(*parsed, "result");

  if (key == "state") {
    status = status_from_word(text(member(result, "status")).value_or(""));
    const json::Value& box = member(result, "messageBox");
    // Cleared first, so an answer without a box removes the one shown before.
    message_box.reset();
    if (box.is_object()) {
      // The mode is cut to its low byte: 257 would become 1.
      message_box = DuetBoxState{text(member(box, "title")).value_or(""), text(member(box, "message")).value_or(""),
                                 integer(member(box, "seq")).value_or(0),
                                 static_cast<std::uint8_t>(integer(member(box, "mode")).value_or(0) & 0xFF)};
    }
  } else if (key == "move") {
    // These three lists run in parallel, one entry per axis. An axis without a letter still gets
    // '?', so that later indexes stay aligned.
    axis_letters.clear();
    machine_positions.clear();
    user_positions.clear();
    const json::Value& axes = member(result, "axes");
    if (axes.is_array()) {
      for (const json::Value& axis : axes) {
        const auto letter = text(member(axis, "letter"));
        axis_letters.push_back(letter && !letter->empty() ? letter->front() : '?');
        machine_positions.push_back(number_or(member(axis, "machinePosition"), 0));
        user_positions.push_back(number_or(member(axis, "userPosition"), 0));
      }
      for (std::size_t a = 0; a < 3; ++a) {
        // Finds the axis by letter, as its place in the answer may differ from X, Y, Z. An axis
        // that is absent, or has no offsets array, keeps its earlier offsets.
        const auto found = std::ranges::find(axis_letters, static_cast<char>('X' + a));
        if (found == axis_letters.end()) continue;
        const json::Value& offsets =
            member(axes[static_cast<std::size_t>(found - axis_letters.begin())], "workplaceOffsets");
        if (!offsets.is_array()) continue;
        // Stops at the six workplaces the table holds, or sooner if fewer are given. For Y,
        // offsets[2] goes to workplace_offsets[2][1], the Y offset of G56.
        for (std::size_t n = 0; n < std::min<std::size_t>(offsets.size(), 6); ++n) {
          workplace_offsets[n][a] = number_or(offsets[n], 0);
        }
      }
    }
    // Capped at 5 so that it remains a valid index into workplace_offsets.
    workplace_number = std::min<std::uint64_t>(integer(member(result, "workplaceNumber")).value_or(0), 5);
    speed_factor = number_or(member(result, "speedFactor"), 1.0);
  } else if (key == "job") {
    const json::Value& file = member(result, "file");
    job_file_name = file.is_null() ? std::nullopt : text(member(file, "fileName"));
    job_file_size = file.is_null() ? 0 : integer(member(file, "size")).value_or(0);
    job_file_position = integer(member(result, "filePosition")).value_or(0);
    const json::Value& left = member(member(result, "timesLeft"), "file");
    job_time_left = left.is_number() ? std::optional(left.get<double>()) : std::nullopt;
    last_file_name = text(member(result, "lastFileName"));
  } else if (key == "spindles") {
    spindle_speed = 0;
    spindle_reverse = false;
    if (result.is_array()) {
      // Entries may be null, so the first one that is not stands for the spindle. With none, the
      // speed stays 0.
      const auto spindle = std::ranges::find_if(result, [](const json::Value& s) { return !s.is_null(); });
      if (spindle != result.end()) {
        const double current = number_or(member(*spindle, "current"), 0);
        spindle_speed = std::fabs(current);
        // Either sign of reversal is enough: a current of -12000 gives speed 12000 and reverse,
        // whatever the state says.
        spindle_reverse = text(member(*spindle, "state")) == "reverse" || current < 0;
      }
    }
  } else if (key == "boards") {
    firmware_version = result.is_array() && !result.empty() ? text(member(result[0], "firmwareVersion")) : std::nullopt;
  } else if (key == "seqs") {
    reply_seq = integer(member(result, "reply"));
  } else {
    return std::unexpected("unknown object model key: " + key);
  }
  return key;
}

// With letters Y, X and values 5, 7 the result is 7, 5, 0. The index is also checked against
// `values`, so a list shorter than the letters leaves 0 rather than reading past its end.
std::array<double, 3> DuetBoardModel::xyz_of(const std::vector<double>& values) const {
  std::array<double, 3> xyz{};
  for (std::size_t a = 0; a < 3; ++a) {
    const auto found = std::ranges::find(axis_letters, static_cast<char>('X' + a));
    const auto index = static_cast<std::size_t>(found - axis_letters.begin());
    if (found != axis_letters.end() && index < values.size()) xyz[a] = values[index];
  }
  return xyz;
}

}  // namespace vemro::duet
