#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/smoothie_probe.hpp"
#include "bridge/stream_splitter.hpp"
#include "bridge/translation.hpp"
#include "gcode/modal_state.hpp"
#include "machine/bridge.hpp"

// The translator of a Smoothieware board inside the driver. The board reads
// plain lines ended by LF, one at a time: a line goes only once the one
// before it has completed, by the board's "ok", by a halt, or by 400 ms of
// silence for the console words that Smoothieware never acknowledges
// ("version", "ls", "play", "progress", any other line that opens with a
// word of letters, and "$X" on a board that is not halted); the status reports that answer "?" meanwhile are no word about
// the line and do not put the silence off. Real-time bytes go at once.
//
// One driver line may become several board lines (a request); only the
// last answers the driver, with the first error any of them met. A probing
// line becomes two: M114, where the planned moves end, then the line with
// its target written as the distance from there that the board reads.
//
// Reset, halt and alarms move a small lock: while it is not unlocked every
// status report shows "Alarm", and a halted board is unlocked by "M999", or
// by "$H", which homes it too. The board halts at an alarm, a kill, and at
// any G-code error, which it answers "error:" with no "ok" (a move's error
// comes after the move's own "ok"); halted, it answers each G-code line
// "error:Alarm lock" (in its own mode "!!"), again with no "ok". So a line
// waiting at a halt ends at the board's next answer, with the halt's cause,
// or after kSilenceMs without one; and an "error:" ends a G-code line.
// The board's lines carry no number: after a reset, what it writes before
// its "ALARM" line about the reset answers lines the reset dropped, and no
// new line goes until that line has come.
//
// The command side lives in smoothie_commands.cpp, the board's replies and
// the periodic step in smoothie_replies.cpp.
namespace vemro::bridge {

class SmoothieBridge final : public machine::Bridge {
 public:
  // Lines that Smoothieware never acknowledges end this long after the
  // board's last line.
  static constexpr std::uint64_t kSilenceMs = 400;
  static constexpr std::uint64_t kProgressPollMs = 1000;

  // What the driver receives when a board line completes.
  enum class Completion : std::uint8_t {
    Plain,     // "ok"
    Silent,    // nothing: made from a real-time byte
    Version,   // "[VER:…:]", "ok"
    Settings,  // "$n=v" lines, "ok"
    FileList,  // "[FILE:…]" lines, "ok"
    Play,      // "ok"; the card file plays
    Progress,  // nothing: a poll of the playing file
    Unlock,    // "ok"; the lock opens
    Position,  // "ok C: …", kept for the probing line after it
    ResetRecovery,
  };

  struct Line {
    std::string text;  // sent followed by LF
    std::optional<std::string> error;
    Completion completion = Completion::Plain;
    std::string play_path;        // Play
    std::uint64_t remaining = 0;  // lines of the same request after this one
    std::uint64_t sent_at = 0;
    bool ends_on_silence = false;
    // A probing line, written as a distance once M114 has answered.
    std::optional<ProbeModes> probe;
    Accessories after;  // once the board has acknowledged it
  };

  struct CardFile {
    std::string name;  // begins with "/sd/"
    std::optional<std::uint64_t> size;
  };

  void translate_outgoing(std::string_view grbl, std::uint64_t now_ms) override;
  void feed_reply(std::string_view bytes, std::uint64_t now_ms) override;
  void tick(std::uint64_t now_ms) override;
  std::string take_output() override;
  std::string take_replies() override;

 private:
  enum class Lock : std::uint8_t { Unlocked, Halted, Alarm };
  struct Playing {
    std::string path;
    double percent = 0;
  };

  // ---- Commands (smoothie_commands.cpp) ----
  void real_time(unsigned char byte);
  void reset();
  void line_item(std::string_view line);
  void jog(std::string_view line);
  void setting_write(std::string_view line);
  void refuse(std::string text);
  void queue_one(std::string text, Completion completion, bool ends_on_silence = false, std::string play_path = {});
  void queue_lines(std::vector<std::string> texts);
  void queue_probe(std::string text);
  void send_next_line();
  // The probing line written as a distance; false when it must not go.
  bool write_probe(Line& line);

  // ---- Replies (smoothie_replies.cpp) ----
  void board_line(std::string_view line);
  void board_started(std::string_view line);
  void board_halted();
  void board_alarm(std::string_view line);
  void board_error(std::string_view line);
  // "error:Alarm lock": a halted board's answer to a line it does not run.
  void board_locked();
  // A G-code error, which halts the board.
  void halted_by_error(std::string_view text);
  // The board halted with a line waiting: it ends with the cause.
  void waiting_line_halted(std::string_view cause);
  void status_report(std::string_view line);
  void bracketed(std::string_view line);
  void listing_line(std::string_view line);
  void note_progress(std::string_view line);
  void finish_line(Line line);
  void write_greeting();
  void push_reply(std::string_view text);
  void drop_pending();
  // A halt, an alarm or a restart leaves the spindle and coolant off.
  void accessories_stopped();

  gcode::ModalState modal_;
  Accessories board_accessories_;   // what the board runs
  bool accessories_shown_ = false;  // a status report has shown one on
  StreamSplitter splitter_;
  std::string board_line_;
  std::string reply_text_;
  std::string board_bytes_;
  std::deque<Line> queue_;
  std::vector<CardFile> file_list_;
  std::optional<Playing> playing_;
  std::optional<std::string> version_;
  std::optional<Line> outstanding_;
  // Where the planned moves end, as M114 answered, for the probing line.
  std::optional<std::array<double, 3>> probe_from_;
  SettingsMap settings_;
  std::uint64_t now_ms_ = 0;
  std::uint64_t last_board_line_ms_ = 0;
  std::uint64_t last_progress_poll_ms_ = 0;
  std::uint32_t feed_override_ = 100;
  Lock lock_ = Lock::Unlocked;
  bool greeted_ = false;
  bool swallow_ok_ = false;
  bool alarm_reported_ = false;
  bool held_ = false;
  bool reset_recovery_ = false;
  // A reset went and the board has not yet told of it.
  bool reset_untold_ = false;
  std::uint64_t reset_at_ms_ = 0;
  bool override_notice_shown_ = false;
};

}  // namespace vemro::bridge
