// The driver's GRBL stream turned into Smoothieware lines: real-time bytes,
// "$" commands, jogs, settings and G-code lines, queued and sent one at a
// time.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "bridge/smoothie_bridge.hpp"
#include "gcode/gcode_text.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::bridge {

namespace {

constexpr unsigned char kReset = 0x18;

// "job.gcode", "/job.gcode" and "/sd/job.gcode" all name /sd/job.gcode.
std::string card_path(std::string_view line) {
  const std::string_view name = i18n::trim(line.substr(3));
  if (name.size() > 3 && name.starts_with("/sd/")) return std::string(name);
  return "/sd/" + std::string(name.substr(std::min(name.find_first_not_of('/'), name.size())));
}

std::string_view unit_word(bool inches) { return inches ? "G20" : "G21"; }

}  // namespace

void SmoothieBridge::translate_outgoing(std::string_view grbl, std::uint64_t now_ms) {
  now_ms_ = std::max(now_ms_, now_ms);
  for (const StreamItem& item : split_outgoing(splitter_, grbl)) {
    if (const auto* byte = item.as<StreamItem::RealTime>()) {
      real_time(byte->byte);
    } else if (const auto* line = item.as<StreamItem::Line>()) {
      line_item(line->text);
    } else {
      refuse(i18n::text_string("Smoothieware ne reçoit pas de fichier en bloc par cette liaison",
                               "Smoothieware does not receive whole files over this link"));
    }
  }
  send_next_line();
}

void SmoothieBridge::real_time(unsigned char byte) {
  switch (byte) {
    case kReset: return reset();
    case '~':
      // The board leaves its finished hold at once: a reset that follows
      // finds it moving or at rest, not held.
      held_ = false;
      [[fallthrough]];
    case '!':
    case '?': board_bytes_.push_back(static_cast<char>(byte)); return;
    case 0xA0:
    case 0xA1: {
      const bool flood = byte == 0xA0 ? !modal_.flood : modal_.flood;
      const bool mist = byte == 0xA1 ? !modal_.mist : modal_.mist;
      std::vector<std::string> lines{"M9"};
      if (flood) lines.emplace_back("M8");
      if (mist) lines.emplace_back("M7");
      for (auto& line : lines) {
        apply_line_to_modal(modal_, line);
        queue_one(std::move(line), Completion::Silent);
      }
      return;
    }
    case 0x90:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x94:
      feed_override_ = step_feed_override(feed_override_, byte);
      queue_one(fmt::format("M220 S{}", feed_override_), Completion::Silent);
      return;
    case 0x95:
    case 0x96:
    case 0x97:
    case 0x99:
    case 0x9A:
    case 0x9B:
    case 0x9C:
    case 0x9D:
    case 0x9E:
      if (!override_notice_shown_) {
        override_notice_shown_ = true;
        push_reply(fmt::format(
            "[MSG:{}]",
            i18n::text(
                "Smoothieware ne corrige que l'avance (M220) : corrections des rapides et de la broche sans effet",
                "Smoothieware only overrides the feed rate (M220): rapid and spindle overrides have no effect")));
      }
      return;
    default: return;
  }
}

void SmoothieBridge::reset() {
  board_bytes_.push_back(static_cast<char>(kReset));
  drop_pending();
  accessories_stopped();
  lock_ = Lock::Halted;
  reset_untold_ = true;
  reset_at_ms_ = now_ms_;
  // A reset ends the hold: a second one, before the unlock below is
  // answered, finds the board halted at rest and leaves it so.
  reset_recovery_ = std::exchange(held_, false);
  if (reset_recovery_) {
    // A reset during a hold leaves the board halted: unlock it at once, and
    // let its greeting tell the driver that the reset is over.
    queue_one("M999", Completion::ResetRecovery);
  } else if (!alarm_reported_) {
    alarm_reported_ = true;
    push_reply("ALARM:62");
  }
}

void SmoothieBridge::line_item(std::string_view line) {
  const std::string key = base::to_ascii_upper(line);
  if (key == "M999") {
    queue_one("M999", Completion::Unlock);
  } else if (key == "$H") {
    // The board's shell homes, and ends a halt first.
    queue_one("$H", Completion::Unlock);
  } else if (key == "$HX" || key == "$HY" || key == "$HZ") {
    queue_one(fmt::format("G28.2 {}0", key[2]), Completion::Plain);
  } else if (key.starts_with("$F=")) {
    const std::string path = card_path(line);
    queue_one("play " + path, Completion::Play, true, path);
  } else if (key.starts_with("$J=")) {
    jog(line);
  } else if (key == "$ES" || key == "$SLP" || key.starts_with("$RST")) {
    refuse(
        i18n::format("Smoothieware ne connaît pas la commande {}", "Smoothieware does not know the command {}", line));
  } else if (key == "$I") {
    queue_one("version", Completion::Version, true);
  } else if (key == "$$") {
    settings_.clear();
    queue_one("M503", Completion::Settings);
  } else if (key == "$X") {
    // Smoothieware answers "$X" only when it is halted: unlocked, it says
    // nothing, and the line ends on silence. It still goes, so that a board
    // halted without the translator's knowing (before the link opened) is
    // unlocked, and answers.
    if (lock_ == Lock::Halted) {
      queue_one("M999", Completion::Unlock);
    } else {
      queue_one("$X", Completion::Unlock, lock_ == Lock::Unlocked);
    }
  } else if (key == "$F") {
    file_list_.clear();
    queue_one("ls -s /sd", Completion::FileList, true);
  } else if (key.starts_with('$') && key.find('=') != std::string::npos) {
    setting_write(line);
  } else {
    std::string text = gcode::strip_comments(line);
    if (text.empty()) text = std::string(line);
    // A console word typed or written in a macro ("ls", "mem", "cat …") is
    // answered without an "ok", as the translator's own are.
    const bool console = gcode::opens_with_console_word(text);
    if (!console && is_probe_line(text)) return queue_probe(std::move(text));
    if (!console) apply_line_to_modal(modal_, text);
    queue_one(std::move(text), Completion::Plain, console);
  }
}

// Every jog line states its unit, and the modal unit comes back after it:
// a millimetre jog on a board left in G20 would go 25.4 times too far.
void SmoothieBridge::jog(std::string_view line) {
  const auto jog = parse_jog(line);
  if (!jog) {
    return refuse(i18n::format("déplacement manuel illisible : {}", "unreadable jog command: {}", line));
  }
  const std::string words = fmt::format("G1 {} {}", unit_word(jog->inches), format_jog_words(*jog));
  const bool unit_switch = jog->inches == modal_.metric;
  const std::string restore_unit = unit_switch ? fmt::format(" {}", unit_word(!modal_.metric)) : "";
  if (jog->machine_coordinates) {
    std::vector<std::string> lines{"G53 " + words};
    if (unit_switch) lines.push_back(restore_unit.substr(1));
    return queue_lines(std::move(lines));
  }
  queue_lines({jog->relative ? "G91" : "G90", words, (modal_.absolute ? "G90" : "G91") + restore_unit});
}

void SmoothieBridge::setting_write(std::string_view line) {
  const auto write = parse_setting_write(line);
  auto firmware = write ? settings_to_firmware(write->first, write->second) : std::nullopt;
  if (!firmware) {
    return refuse(i18n::format("réglage sans équivalent dans Smoothieware : {}",
                               "setting with no Smoothieware equivalent: {}", line));
  }
  // M500 keeps the value in the board's configuration override.
  queue_lines({std::move(*firmware), "M500"});
}

void SmoothieBridge::refuse(std::string text) { push_reply("error:" + text); }

void SmoothieBridge::queue_one(std::string text, Completion completion, bool ends_on_silence, std::string play_path) {
  Line line;
  line.text = std::move(text);
  line.completion = completion;
  line.ends_on_silence = ends_on_silence;
  line.after = Accessories::of(modal_);
  line.play_path = std::move(play_path);
  queue_.push_back(std::move(line));
}

void SmoothieBridge::queue_lines(std::vector<std::string> texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    queue_one(std::move(texts[i]), Completion::Plain);
    queue_.back().remaining = texts.size() - 1 - i;
  }
}

void SmoothieBridge::queue_probe(std::string text) {
  const ProbeModes before{modal_.metric, modal_.absolute};
  apply_line_to_modal(modal_, text);
  queue_one("M114", Completion::Position);
  queue_.back().remaining = 1;
  queue_one(std::move(text), Completion::Plain);
  queue_.back().probe = before;
}

bool SmoothieBridge::write_probe(Line& line) {
  const auto from = std::exchange(probe_from_, std::nullopt);
  // M114 refused (a halted board) or unread: the probe would go from an
  // unknown place.
  if (line.error) return false;
  if (!from) {
    line.error = i18n::text_string("palpage non envoyé : Smoothieware n'a pas donné sa position (M114)",
                                   "probe not sent: Smoothieware did not give its position (M114)");
    return false;
  }
  auto text = probe_by_distance(line.text, *from, *line.probe);
  if (!text) {
    line.error = std::move(text.error());
    return false;
  }
  line.text = std::move(*text);
  return true;
}

void SmoothieBridge::send_next_line() {
  while (!outstanding_ && !queue_.empty() && !reset_untold_) {
    Line line = std::move(queue_.front());
    queue_.pop_front();
    if (line.probe && !write_probe(line)) {
      finish_line(std::move(line));
      continue;
    }
    line.sent_at = now_ms_;
    board_bytes_.append(line.text);
    board_bytes_.push_back('\n');
    outstanding_ = std::move(line);
  }
}

std::string SmoothieBridge::take_output() {
  send_next_line();
  return std::exchange(board_bytes_, {});
}

}  // namespace vemro::bridge
