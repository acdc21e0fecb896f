#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the Duet translator knows of its board, as the object model's
// answers ("rr_model" of one key at a time) tell it.
namespace vemro::duet {

// The board's state.status word.
enum class DuetStatus : std::uint8_t {
  NoStatus,
  Starting,
  Updating,
  Off,
  Halted,
  Pausing,
  Paused,
  Resuming,
  Cancelling,
  Processing,
  Simulating,
  Busy,
  ChangingTool,
  Idle,
};

// NoStatus for any word not in the table.
DuetStatus status_from_word(std::string_view word);
// The GRBL state a status shows as: "Idle", "Run", "Hold:0", "Alarm"...
std::string_view grbl_state_of(DuetStatus status);

struct DuetBoxState {
  std::string title;
  std::string message;
  std::uint64_t seq = 0;
  std::uint8_t mode = 0;
  bool operator==(const DuetBoxState&) const = default;
};

struct DuetBoardModel {
  DuetStatus status = DuetStatus::NoStatus;
  std::vector<char> axis_letters;
  std::vector<double> machine_positions;
  std::vector<double> user_positions;
  std::array<std::array<double, 3>, 6> workplace_offsets{};  // G54..G59, X Y Z
  std::uint64_t workplace_number = 0;                        // 0 = G54
  double speed_factor = 0;                                   // 1.0 = 100 %
  double spindle_speed = 0;
  bool spindle_reverse = false;
  std::optional<std::string> firmware_version;
  std::optional<std::string> job_file_name;
  std::uint64_t job_file_size = 0;
  std::uint64_t job_file_position = 0;
  std::optional<double> job_time_left;
  std::optional<std::string> last_file_name;
  std::optional<DuetBoxState> message_box;
  std::optional<std::uint64_t> reply_seq;  // seqs.reply

  // Reads one "rr_model" answer into the part its "key" names; gives that
  // key. A body that is not JSON, or a key that names no part, changes
  // nothing and gives the reason.
  std::expected<std::string, std::string> apply(std::string_view body);

  // Machine and user positions of X, Y and Z; 0 for a missing axis.
  std::array<double, 3> machine_xyz() const { return xyz_of(machine_positions); }
  std::array<double, 3> user_xyz() const { return xyz_of(user_positions); }

 private:
  std::array<double, 3> xyz_of(const std::vector<double>& values) const;
};

}  // namespace vemro::duet
