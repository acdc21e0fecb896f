// The bytes of the owner's turn: what comes in (Telnet filter, translator,
// line splitting) and what goes out (the pump, the translator passes).
#include <algorithm>
#include <utility>

#include "i18n/text.hpp"
#include "gcode/blank.hpp"
#include "machine/commands_screen.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "machine/machine.hpp"

namespace vemro::machine {

namespace {

// The units a line leaves the controller in: its last G20 or G21, none
// when it has neither or cannot be read.
std::optional<bool> line_selects_inches(std::string_view line) {
  std::string buffer;
  const auto words = gcode::parse_words(gcode::strip_comments(line, buffer));
  if (!words) return std::nullopt;
  std::optional<bool> inches;
  for (const auto& word : *words) {
    if (word.is('G', 20)) inches = true;
    if (word.is('G', 21)) inches = false;
  }
  return inches;
}

// A translator that keeps answering each write with more writes must not
// hold the owner's turn forever.
constexpr int kMaxBridgePasses = 16;

}  // namespace

void Machine::feed_bytes(std::string_view bytes, std::uint64_t now_ms) {
  clock_ = std::max(clock_, now_ms);
  received_.clear();
  telnet_.filter(bytes, received_);
  if (bridge_) {
    bridge_->feed_reply(received_, clock_);
    take_bridge_replies();
  } else {
    split_and_dispatch(received_);
  }
  pump();
}

void Machine::split_and_dispatch(std::string_view bytes) {
  splitter_.split(
      bytes, [this](std::string_view line) { dispatch_reply(line); },
      [this] {
        notice(kNoticeWarning,
               i18n::text_string(
                   "ligne reçue de plus de 64 Kio : l'excédent est ignoré",
                   "received line longer than 64 KiB: the excess was dropped"));
      });
}

void Machine::take_bridge_replies() {
  const std::string replies = bridge_->take_replies();
  if (!replies.empty()) split_and_dispatch(replies);
}

std::string Machine::flush_output() {
  pump();
  if (!bridge_) return std::exchange(output_, {});
  // Replies that the translator makes up at once ("ok" for a line it
  // handles itself, "error:" for one it cannot) are dispatched within this
  // flush, so that the next lines can follow in the same turn.
  for (int pass = 0; pass < kMaxBridgePasses; ++pass) {
    const std::string grbl = std::exchange(output_, {});
    if (!grbl.empty()) bridge_->translate_outgoing(grbl, clock_);
    const std::string replies = bridge_->take_replies();
    if (replies.empty()) break;
    split_and_dispatch(replies);
    pump();
  }
  return bridge_->take_output();
}

void Machine::queue_line(std::string text, LineKind kind) {
  pending_.push_back(PendingCommand{std::move(text), kind, std::nullopt});
}

bool Machine::fits(std::size_t length) const {
  if (in_flight_.empty()) return true;  // a long line still goes, alone
  if (options_.firmware_family != FirmwareFamily::Grbl || options_.synchronous_sending) return false;
  std::size_t used = 0;
  for (const auto& line : in_flight_) used += line.bytes;
  return used + length + 1 <= rx_capacity_;
}

void Machine::pump() {
  while (!restarting()) {
    if (!pending_.empty()) {
      PendingCommand& command = pending_.front();
      if (!make_sendable(command.text, false, 0)) {
        pending_.pop_front();
        continue;
      }
      // Queued commands go before job lines, and a command that does not
      // fit holds the job lines back: they never overtake it.
      if (!fits(command.text.size())) return;
      PendingCommand taken = std::move(command);
      pending_.pop_front();
      send_line(std::move(taken.text), taken.kind, false, 0, std::move(taken.marker));
      continue;
    }
    if (!pump_job_line()) return;
  }
}

void Machine::send_line(std::string text, LineKind kind, bool is_job, std::uint32_t source_line,
                        std::optional<JobMarker> marker) {
  output_.append(text);
  output_.push_back('\n');
  if (kind == LineKind::Command || kind == LineKind::PauseAction || options_.verbose) {
    notice(kNoticeSent, text);
  }
  // Job lines are read once by the pump, which follows their units itself.
  if (!is_job) {
    if (const auto inches = line_selects_inches(text)) controller_inches_ = *inches;
    // The work offset last reported may be out of date until a report
    // brings it again.
    if (gcode::line_changes_offsets(text)) offsets_changed_ = true;
  }
  const std::size_t bytes = text.size() + 1;
  in_flight_.push_back(InFlightLine{std::move(text), kind, is_job, source_line, bytes, std::move(marker)});
}

bool Machine::make_sendable(std::string& text, bool is_job, std::uint32_t source_line) {
  if (!driver::commands::realtime_byte(text)) return true;
  const auto byte = driver::commands::unsendable_byte(text);
  if (!byte) {
    // The bytes sit in comments, which the controller does not need.
    text = gcode::strip_comments(text);
    return true;
  }
  const std::string name = driver::commands::byte_name(*byte);
  if (is_job) {
    notice(kNoticeWarning,
           i18n::format("ligne {} du job non envoyée : l'octet {} serait pris par le contrôleur pour une "
                        "commande temps réel ; arrêt contrôlé",
                        "job line {} not sent: the byte {} would be taken by the controller as a "
                        "real-time command; controlled stop",
                        source_line, name));
  } else {
    notice(kNoticeWarning,
           i18n::format("ligne non envoyée : l'octet {} serait pris par le contrôleur pour une commande "
                        "temps réel",
                        "line not sent: the byte {} would be taken by the controller as a real-time "
                        "command",
                        name));
  }
  return false;
}

}  // namespace vemro::machine
