// The bytes of the owner's turn: what comes in (Telnet filter, translator,
// line splitting) and what goes out (the pump, the translator passes).
#include <algorithm>
#include <utility>

#include "gcode/gcode_text.hpp"
#include "i18n/text.hpp"
#include "machine/commands_screen.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

// A translator that keeps answering each write with more writes must not
// hold the owner's turn forever.
constexpr int kMaxBridgePasses = 16;

}  // namespace

void MachineCore::receive(std::string_view bytes) {
  received.clear();
  telnet.filter(bytes, received);
  if (bridge) {
    bridge->feed_reply(received, clock);
    take_bridge_replies();
  } else {
    split_and_dispatch(received);
  }
  pump();
}

void MachineCore::split_and_dispatch(std::string_view bytes) {
  splitter.split(
      bytes, [this](std::string_view line) { dispatch_reply(line); },
      [this] {
        notice(kNoticeWarning, i18n::text_string("ligne reçue de plus de 64 Kio : l'excédent est ignoré",
                                                 "received line longer than 64 KiB: the excess was dropped"));
      });
}

void MachineCore::take_bridge_replies() {
  const std::string replies = bridge->take_replies();
  if (!replies.empty()) split_and_dispatch(replies);
}

std::string MachineCore::flush() {
  pump();
  if (!bridge) return sender.take_output();
  // Replies that the translator makes up at once ("ok" for a line it
  // handles itself, "error:" for one it cannot) are dispatched within this
  // flush, so that the next lines can follow in the same turn.
  for (int pass = 0; pass < kMaxBridgePasses; ++pass) {
    const std::string grbl = sender.take_output();
    if (!grbl.empty()) bridge->translate_outgoing(grbl, clock);
    const std::string replies = bridge->take_replies();
    if (replies.empty()) break;
    split_and_dispatch(replies);
    pump();
  }
  return bridge->take_output();
}

bool MachineCore::fits(std::size_t length) const {
  const bool one_at_a_time = options.firmware_family != FirmwareFamily::Grbl || options.synchronous_sending;
  return sender.fits(length, one_at_a_time);
}

void MachineCore::pump() {
  // After a jog cancel, nothing goes until the machine has stopped (see
  // MachineCore::jog_cancel); nothing sent here starts a cancel.
  if (jog_cancel_holds_lines()) return;
  while (!watch.restarting()) {
    if (PendingCommand* command = sender.next()) {
      if (command->units != UnitsStep::None) {
        if (!resolve_units_step(*command)) return;
        continue;
      }
      if (auto sendable = make_sendable(command->text, false, 0); !sendable) {
        note_unsent(sender.take_next(), std::move(sendable.error()));
        continue;
      }
      // Queued commands go before job lines, and a command that does not
      // fit holds the job lines back: they never overtake it.
      if (!fits(command->text.size())) return;
      PendingCommand taken = sender.take_next();
      const LineModes modes = LineModes::of(taken.text);
      send_line(std::move(taken.text), taken.kind, false, 0, std::move(taken.marker), modes);
      continue;
    }
    if (!jobs.pump_line()) return;
  }
}

void MachineCore::send_line(std::string text, LineKind kind, bool is_job, std::uint32_t source_line,
                            std::optional<JobMarker> marker, LineModes modes) {
  if (kind == LineKind::Command || kind == LineKind::PauseAction || options.verbose) notice(kNoticeSent, text);
  if (!is_job) view.note_sent_line(text);
  sender.send(std::move(text), kind, is_job, source_line, std::move(marker), modes);
}

std::expected<void, std::string> MachineCore::make_sendable(std::string& text, bool is_job,
                                                           std::uint32_t source_line) {
  if (!driver::commands::realtime_byte(text)) return {};
  const auto byte = driver::commands::unsendable_byte(text);
  if (!byte) {
    // The bytes sit in comments, which the controller does not need.
    text = gcode::strip_comments(text);
    return {};
  }
  const std::string name = driver::commands::byte_name(*byte);
  std::string warning =
      is_job ? i18n::format("ligne {} du job non envoyée : l'octet {} serait pris par le contrôleur pour une "
                            "commande temps réel ; arrêt contrôlé",
                            "job line {} not sent: the byte {} would be taken by the controller as a "
                            "real-time command; controlled stop",
                            source_line, name)
             : i18n::format("ligne non envoyée : l'octet {} serait pris par le contrôleur pour une commande "
                            "temps réel",
                            "line not sent: the byte {} would be taken by the controller as a real-time "
                            "command",
                            name);
  notice(kNoticeWarning, warning);
  return std::unexpected(std::move(warning));
}

}  // namespace vemro::machine
