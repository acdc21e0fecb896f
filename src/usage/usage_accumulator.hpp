#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The running time that one machine's session counts between two writes to
// its counter file. Owned by the session thread alone; every time is the
// session's own monotonic time in ms, handed in by the caller.
//
//   each turn:        acc.tick(now, busy, turning);
//                     if (auto w = acc.flush(now, false)) warn(*w);
//   after a job's end line, and at the session's end:
//                     if (auto w = acc.flush(now, true)) warn(*w);
namespace vemro::usage {

class UsageAccumulator {
 public:
  // Counts nothing: the hub has no data folder.
  UsageAccumulator() = default;
  explicit UsageAccumulator(std::filesystem::path counter_file)
      : path_(std::move(counter_file)), state_(State::Started) {}

  // Off without a counter file or for the virtual machine, whose time is
  // never counted.
  static UsageAccumulator for_session(const std::optional<std::filesystem::path>& counter_file, bool virtual_machine);

  bool counting() const { return state_ != State::Off; }

  // Adds the time since the previous tick (at most 5 s: a stalled session
  // loses the excess; nothing when the clock went back) to the machine time
  // when `busy` and to the spindle time when `turning`. The first tick only
  // takes the time.
  void tick(std::uint64_t now_ms, bool busy, bool turning);

  // Writes the time counted so far when a write is due (`final`, or 30 s
  // since the last write) and there is some. Answers a warning for the
  // console: the write's error, the time then kept for the next write; or
  // the notice that an unreadable counter file was set aside.
  std::optional<std::string> flush(std::uint64_t now_ms, bool final);

  // Counted and not yet written.
  std::uint64_t machine_ms() const { return machine_ms_; }
  std::uint64_t spindle_ms() const { return spindle_ms_; }

  static constexpr std::uint64_t kMaxStepMs = 5000;
  static constexpr std::uint64_t kFlushEveryMs = 30000;

 private:
  enum class State : std::uint8_t { Off, Started, Ticking };

  std::filesystem::path path_;
  State state_ = State::Off;
  std::uint64_t last_tick_ms_ = 0;
  std::uint64_t machine_ms_ = 0;
  std::uint64_t spindle_ms_ = 0;
  std::uint64_t last_flush_ms_ = 0;
};

}  // namespace vemro::usage
