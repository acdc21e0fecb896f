// The board's replies read, the periodic step, and the GRBL answers that
// complete each board line.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "base/read_number.hpp"
#include "base/utf8.hpp"
#include "bridge/smoothie_bridge.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/read_number.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::bridge {

namespace {

// A board that never ends its line must not grow the buffer without limit.
constexpr std::size_t kMaxBoardLine = 64 * 1024;

// The board's prompt: any number of "> " pairs, then any '>'.
std::string_view without_prompt(std::string_view line) {
  line = i18n::trim(line);
  while (line.starts_with("> ")) line.remove_prefix(2);
  while (line.starts_with('>')) line.remove_prefix(1);
  return i18n::trim(line);
}

bool is_status_report(std::string_view line) { return line.size() > 1 && line.starts_with('<') && line.ends_with('>'); }

std::string halt_text() {
  return i18n::text_string("Smoothieware à l'arrêt (HALT) : déverrouillez la machine",
                           "Smoothieware halted (HALT): unlock the machine");
}

// The first three numbers of the first field beginning with `key`.
std::optional<std::array<double, 3>> field_triple(std::string_view body, std::string_view key) {
  std::size_t at = 0;
  while (at <= body.size()) {
    const std::size_t end = std::min(body.find('|', at), body.size());
    const std::string_view field = body.substr(at, end - at);
    if (field.starts_with(key)) {
      const auto numbers = machine::read_float_list(field.substr(key.size()));
      if (numbers.count < 3) return std::nullopt;
      return numbers.first;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// "Idle,MPos:1,2,3,WPos:0,0,0" -> "Idle|MPos:1,2,3|WPos:0,0,0".
std::string bar_form(std::string_view body) {
  if (body.find('|') != std::string_view::npos) return std::string(body);
  std::string out;
  std::size_t at = 0;
  for (bool first = true; at <= body.size(); first = false) {
    const std::size_t end = std::min(body.find(',', at), body.size());
    const std::string_view piece = body.substr(at, end - at);
    if (!first) out.push_back(piece.find(':') != std::string_view::npos ? '|' : ',');
    out.append(piece);
    at = end + 1;
  }
  return out;
}

}  // namespace

void SmoothieBridge::push_reply(std::string_view text) {
  reply_text_.append(text);
  reply_text_.append("\r\n");
}

std::string SmoothieBridge::take_replies() { return std::exchange(reply_text_, {}); }

void SmoothieBridge::drop_pending() {
  queue_.clear();
  outstanding_.reset();
  playing_.reset();
}

void SmoothieBridge::accessories_stopped() {
  modal_.spindle = 0;
  modal_.flood = false;
  modal_.mist = false;
  board_accessories_ = {};
}

void SmoothieBridge::feed_reply(std::string_view bytes, std::uint64_t now_ms) {
  now_ms_ = std::max(now_ms_, now_ms);
  for (const char c : bytes) {
    if (c == '\r') continue;
    if (c != '\n') {
      if (board_line_.size() < kMaxBoardLine) board_line_.push_back(c);
      continue;
    }
    std::string text;
    base::append_utf8_lossy(board_line_, text);
    board_line_.clear();
    const std::string_view line = without_prompt(text);
    if (line.empty()) continue;
    // The answers to the hub's own "?" come every 200 ms whatever the board
    // is doing: they tell nothing of the line it is answering, and a line
    // that ends on silence would never end.
    if (!is_status_report(line)) last_board_line_ms_ = now_ms_;
    board_line(line);
  }
  send_next_line();
}

void SmoothieBridge::board_line(std::string_view line) {
  if (line.starts_with("Smoothie")) return board_started(line);
  if (is_status_report(line)) return status_report(line);
  if (reset_untold_) {
    // Answers to lines the reset dropped: an "ok" would complete the line
    // sent after the reset, a "[Caution: Unlocked]" open the lock of a
    // halted board.
    if (!line.starts_with("ALARM")) return;
    reset_untold_ = false;
  }
  if (line == "ok" || line.starts_with("ok ")) {
    if (swallow_ok_) {
      swallow_ok_ = false;
    } else if (outstanding_) {
      if (outstanding_->completion == Completion::Position) probe_from_ = read_board_position(line);
      finish_line(*std::exchange(outstanding_, std::nullopt));
    }
    return;
  }
  if (line.starts_with("!!")) return board_halted();
  if (line.starts_with("ALARM")) return board_alarm(line);
  if (line.starts_with("error:") || line.starts_with("Error:")) return board_error(line);
  if (line.find("Caution: Unlocked") != std::string_view::npos) {
    lock_ = Lock::Unlocked;
    alarm_reported_ = false;
    return push_reply("[MSG:Caution: Unlocked]");
  }
  if (line.starts_with("Build version:")) {
    const std::string_view rest = line.substr(14);
    version_ = fmt::format("Smoothieware {}", i18n::trim(rest.substr(0, rest.find(','))));
    return;
  }
  if (line.starts_with('[')) return bracketed(line);
  if (outstanding_) {
    switch (outstanding_->completion) {
      case Completion::Version: return;
      case Completion::Settings: settings_from_firmware(line, settings_); return;
      case Completion::FileList: return listing_line(line);
      case Completion::Play:
        // A card file that is not there must fail the play, not start it.
        if (base::contains_ignoring_ascii_case(line, "not found")) {
          if (!outstanding_->error) outstanding_->error = std::string(line);
          return;
        }
        return note_progress(line);
      case Completion::Progress: return note_progress(line);
      default: break;
    }
  }
  if (line.find("% complete") != std::string_view::npos || line.starts_with("Not currently playing")) {
    return note_progress(line);
  }
  push_reply(fmt::format("[MSG:{}]", line));
}

void SmoothieBridge::board_started(std::string_view line) {
  // The board's modes are back to their start values.
  modal_ = gcode::ModalState{};
  drop_pending();
  reset_untold_ = false;
  accessories_stopped();
  lock_ = Lock::Unlocked;
  alarm_reported_ = false;
  swallow_ok_ = line == "Smoothie";
  write_greeting();
}

void SmoothieBridge::board_halted() {
  if (lock_ == Lock::Unlocked) lock_ = Lock::Halted;
  accessories_stopped();
  if (!alarm_reported_) {
    alarm_reported_ = true;
    push_reply("ALARM:62");
  }
  if (outstanding_) {
    Line line = *std::exchange(outstanding_, std::nullopt);
    line.error = halt_text();
    finish_line(std::move(line));
  }
}

void SmoothieBridge::board_alarm(std::string_view line) {
  if (reset_recovery_) return;
  std::string_view rest = line.substr(5);
  while (rest.starts_with(':')) rest.remove_prefix(1);
  rest = i18n::trim(rest);
  const std::string reason = base::to_ascii_lower(rest);
  const auto holds = [&](std::string_view word) { return reason.find(word) != std::string::npos; };
  int number = 62;
  if (holds("limit")) {
    number = 1;
  } else if (holds("homing") || holds("home")) {
    number = 9;
  } else if (holds("probe")) {
    number = 5;
  }
  lock_ = number == 62 ? Lock::Halted : Lock::Alarm;
  playing_.reset();
  accessories_stopped();
  waiting_line_halted(rest.empty() ? std::string_view(line) : rest);
  if (alarm_reported_) return;
  alarm_reported_ = true;
  push_reply(fmt::format("ALARM:{}", number));
  if (!rest.empty()) push_reply(fmt::format("[MSG:{}]", rest));
}

void SmoothieBridge::board_error(std::string_view line) {
  const std::string_view text = i18n::trim(line.substr(6));
  if (base::contains_ignoring_ascii_case(text, "alarm lock")) return board_locked();
  // A shell word's error ("$" words): its "ok" still comes.
  if (outstanding_ && (outstanding_->text.starts_with('$') || gcode::opens_with_console_word(outstanding_->text))) {
    if (!outstanding_->error) outstanding_->error = std::string(text);
    return;
  }
  halted_by_error(text);
}

void SmoothieBridge::board_locked() {
  if (lock_ == Lock::Unlocked) {
    // Halted before the translator knew it (before the link opened).
    lock_ = Lock::Halted;
    accessories_stopped();
    if (!alarm_reported_) {
      alarm_reported_ = true;
      push_reply("ALARM:62");
    }
  }
  // With no line waiting, or the way out of the halt waiting, the answer
  // is that of a line already ended.
  if (!outstanding_ || outstanding_->completion == Completion::Unlock ||
      outstanding_->completion == Completion::ResetRecovery) {
    return;
  }
  Line waiting = *std::exchange(outstanding_, std::nullopt);
  if (!waiting.error) waiting.error = halt_text();
  finish_line(std::move(waiting));
}

void SmoothieBridge::halted_by_error(std::string_view text) {
  // The error is the waiting line's own, with nothing after it, or that of
  // a move answered before it, and the board answers the waiting line
  // "error:Alarm lock" next: either way the line ends soon, with the cause.
  if (lock_ == Lock::Unlocked) lock_ = Lock::Halted;
  playing_.reset();
  accessories_stopped();
  waiting_line_halted(text);
  if (alarm_reported_) return;
  alarm_reported_ = true;
  push_reply("ALARM:62");
  push_reply(fmt::format("[MSG:{}]", text));
}

void SmoothieBridge::waiting_line_halted(std::string_view cause) {
  if (!outstanding_) return;
  if (!outstanding_->error) outstanding_->error = std::string(cause);
  outstanding_->ends_on_silence = true;
}

void SmoothieBridge::status_report(std::string_view line) {
  if (!greeted_) write_greeting();
  std::string body = bar_form(line.substr(1, line.size() - 2));
  if (body.find("WCO:") == std::string::npos) {
    const auto machine = field_triple(body, "MPos:");
    const auto work = field_triple(body, "WPos:");
    if (machine && work) {
      body += fmt::format("|WCO:{},{},{}", gcode::format_number((*machine)[0] - (*work)[0]),
                          gcode::format_number((*machine)[1] - (*work)[1]),
                          gcode::format_number((*machine)[2] - (*work)[2]));
    }
  }
  const std::size_t state_end = std::min(body.find('|'), body.size());
  const std::string_view state = std::string_view(body).substr(0, state_end);
  // A report written before the board read the reset tells nothing of
  // the hold after it.
  if (!reset_untold_) held_ = state.starts_with("Hold") && state != "Hold:1";
  if (lock_ != Lock::Unlocked && !state.starts_with("Alarm")) body.replace(0, state_end, "Alarm");
  if (playing_) body += fmt::format("|SD:{:.2f},{}", playing_->percent, playing_->path);
  // A report without it keeps the last one shown: once something has been
  // on, it comes in every report, empty when all is off.
  const std::string letters =
      accessory_letters(board_accessories_.spindle, board_accessories_.flood, board_accessories_.mist);
  accessories_shown_ = accessories_shown_ || !letters.empty();
  if (accessories_shown_) body += "|A:" + letters;
  push_reply(fmt::format("<{}>", body));
}

void SmoothieBridge::bracketed(std::string_view line) {
  const std::string_view inner = line.substr(1);
  const std::string_view first = inner.substr(0, std::min(inner.find_first_of(" ]"), inner.size()));
  const bool modal = !first.empty() && first.starts_with('G') && first.find(':') == std::string_view::npos &&
                     inner.find(' ') != std::string_view::npos;
  push_reply(modal ? fmt::format("[GC:{}", inner) : std::string(line));
}

void SmoothieBridge::listing_line(std::string_view line) {
  CardFile file{std::string(line), std::nullopt};
  if (const std::size_t space = line.find(' '); space != std::string_view::npos) {
    const std::string_view digits = line.substr(space + 1);
    // Digits only, with at most a leading '+'.
    if (const auto size = base::read_unsigned<std::uint64_t>(digits)) {
      file = {std::string(i18n::trim(line.substr(0, space))), size};
    }
  }
  if (file.name.ends_with('/')) return;
  const std::size_t start = std::min(file.name.find_first_not_of('/'), file.name.size());
  file.name = "/sd/" + file.name.substr(start);
  file_list_.push_back(std::move(file));
}

void SmoothieBridge::note_progress(std::string_view line) {
  if (line.starts_with("Not currently playing") || line.find("Done") != std::string_view::npos) {
    if (!playing_) return;
    const std::string path = std::move(playing_->path);
    playing_.reset();
    push_reply(fmt::format("[MSG:{}]",
                           i18n::format("fichier {} terminé par la carte", "file {} finished by the board", path)));
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(','), rest.size());
    const std::string_view piece = rest.substr(0, end);
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view{};
    if (piece.find("% complete") == std::string_view::npos) continue;
    const std::string_view trimmed = i18n::trim(piece);
    const auto percent = base::read_float(trimmed.substr(0, trimmed.find_first_of(" \t")));
    if (percent && playing_ && !std::isnan(*percent)) playing_->percent = std::clamp(*percent, 0.0, 100.0);
    return;
  }
}

void SmoothieBridge::finish_line(Line line) {
  if (!line.error) board_accessories_ = line.after;
  if (line.remaining > 0) {
    // The request's later lines carry its first error to its answer.
    if (line.error && !queue_.empty() && !queue_.front().error) queue_.front().error = std::move(line.error);
    return;
  }
  switch (line.completion) {
    case Completion::ResetRecovery:
      reset_recovery_ = false;
      lock_ = Lock::Unlocked;
      alarm_reported_ = false;
      return write_greeting();
    case Completion::Silent:
    case Completion::Progress: return;
    default: break;
  }
  if (line.error) return push_reply("error:" + *line.error);
  switch (line.completion) {
    case Completion::Version: push_reply(fmt::format("[VER:{}:]", version_.value_or("Smoothieware"))); break;
    case Completion::Settings:
      for (const auto& [number, value] : settings_) push_reply(fmt::format("${}={}", number, value));
      break;
    case Completion::FileList:
      for (const CardFile& file : file_list_) {
        push_reply(file.size ? fmt::format("[FILE:{}|SIZE:{}]", file.name, *file.size)
                             : fmt::format("[FILE:{}]", file.name));
      }
      file_list_.clear();
      break;
    case Completion::Play:
      playing_ = Playing{std::move(line.play_path), 0};
      last_progress_poll_ms_ = now_ms_;
      break;
    case Completion::Unlock:
      lock_ = Lock::Unlocked;
      alarm_reported_ = false;
      break;
    default: break;
  }
  push_reply("ok");
}

void SmoothieBridge::write_greeting() {
  greeted_ = true;
  push_reply(fmt::format("Grbl 1.1 [{}]", version_.value_or("Smoothieware")));
}

void SmoothieBridge::tick(std::uint64_t now_ms) {
  now_ms_ = std::max(now_ms_, now_ms);
  // A board that tells nothing of the reset has answered every earlier
  // line long before this.
  if (reset_untold_ && now_ms_ - reset_at_ms_ >= kSilenceMs) reset_untold_ = false;
  if (outstanding_ && outstanding_->ends_on_silence &&
      now_ms_ - std::max(outstanding_->sent_at, last_board_line_ms_) >= kSilenceMs) {
    finish_line(*std::exchange(outstanding_, std::nullopt));
  }
  if (playing_ && !outstanding_ && queue_.empty() && now_ms_ - last_progress_poll_ms_ >= kProgressPollMs) {
    last_progress_poll_ms_ = now_ms_;
    queue_one("progress", Completion::Progress, true);
  }
  send_next_line();
}

}  // namespace vemro::bridge
