/*
 * Tells what sits on a serial port by gathering its text and judging the whole of it again after
 * each read that brought something. identify runs up to three listening turns over one shared
 * text, with a probe written before the second and the third. listen fills that text and asks
 * classify, which gives nothing while the question is open. After the last turn classify is called
 * once more as final, when an ordinary line is enough for a banner, and silence is the answer if
 * that finds nothing either.
 */
#include "link/identification.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "base/ascii_case.hpp"
#include "base/utf8.hpp"
#include "i18n/trim.hpp"
#include "link/serial_link.hpp"

namespace vemro::identify {

using link::Identification;
using platform::IoResult;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 3> kGrblMarkers = {"Grbl", "grbl", "[VER:"};
// The words that open a GRBL status report ("<Idle|MPos:…>", "<Idle,…>").
constexpr std::array<std::string_view, 9> kStateWords = {"Idle", "Run",   "Hold", "Jog",  "Alarm",
                                                         "Door", "Check", "Home", "Sleep"};
constexpr std::string_view kAfterStateWord = ":>,|";
constexpr std::array<std::string_view, 7> kOtherFirmwareMarkers = {
    "Marlin", "FIRMWARE_NAME", "echo:", "Unknown command", "Klipper", "RepRap", "ok T:"};
// Marlin's first line after a reset.
constexpr std::string_view kStartLine = "start";

constexpr std::size_t kReadSize = 512;
constexpr auto kIdlePause = std::chrono::milliseconds(2);
constexpr std::string_view kStatusProbe = "?";
constexpr std::string_view kBuildInfoProbe = "\r\n$I\r\n";
constexpr std::size_t kBannerCharacters = 80;
constexpr std::size_t kBannerLetters = 3;

bool contains_any(std::string_view text, std::span<const std::string_view> markers) {
  return std::ranges::any_of(markers, [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// A "<" followed by a state word and one of the characters that may follow
// it in a report; "<Idler" is no report.
bool holds_status_report(std::string_view text) {
  for (std::size_t open = text.find('<'); open != std::string_view::npos;) {
    const std::size_t next = text.find('<', open + 1);
    const std::string_view piece = text.substr(open + 1, next == std::string_view::npos ? next : next - open - 1);
    for (const std::string_view word : kStateWords) {
      // The size test comes first because the character after the word is read next. A text that
      // ends in "<Idle" is no report yet; it becomes one when a later read brings the "|".
      if (piece.size() > word.size() && piece.starts_with(word) &&
          kAfterStateWord.find(piece[word.size()]) != std::string_view::npos) {
        return true;
      }
    }
    open = next;
  }
  return false;
}

// The lines ended by a line feed, trimmed; an unfinished last line is left
// out, since more of it may come.
std::vector<std::string_view> complete_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  const std::size_t last = text.rfind('\n');
  if (last == std::string_view::npos) return lines;
  // Cutting off the last line feed as well keeps an empty entry from being added after it:
  // "a\nb\nc" gives "a" and "b".
  const std::string_view complete = text.substr(0, last);
  for (std::size_t start = 0;;) {
    const std::size_t end = complete.find('\n', start);
    lines.push_back(i18n::trim(complete.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

std::size_t ascii_letters(std::string_view line) {
  return static_cast<std::size_t>(std::ranges::count_if(line, base::is_ascii_letter));
}

std::optional<Identification> banner_of(std::span<const std::string_view> lines) {
  for (const std::string_view line : lines) {
    // Blank lines and short answers are passed over: "ok" has two letters and names nothing.
    if (ascii_letters(line) >= kBannerLetters) {
      return Identification::named(std::string(base::first_characters(line, kBannerCharacters)));
    }
  }
  return std::nullopt;
}

// Reads into `text` until the deadline or until it decides.
IoResult<std::optional<Identification>> listen(link::Transport& port, std::string& text, Clock::time_point deadline) {
  std::array<char, kReadSize> buffer{};
  // The deadline is looked at only between reads, so a read under way may end after it.
  while (Clock::now() < deadline) {
    const auto count = port.read(buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) {
      // Without the pause, a read that returns at once with nothing would keep the loop spinning.
      std::this_thread::sleep_for(kIdlePause);
      continue;
    }
    text += base::utf8_lossy(std::string_view(buffer.data(), *count));
    if (auto decided = classify(text, false)) return decided;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Identification> classify(std::string_view text, bool final) {
  // GRBL is looked for first and in the unfinished last line too, so a text that also holds
  // another firmware's marker counts as GRBL.
  if (contains_any(text, kGrblMarkers) || holds_status_report(text)) return Identification::grbl();
  const std::vector<std::string_view> lines = complete_lines(text);
  // Without a line feed rfind gives npos, which as a length would take in the whole text; 0 leaves
  // nothing to search.
  const std::size_t complete_size = lines.empty() ? 0 : text.rfind('\n');
  const bool other_firmware = contains_any(text.substr(0, complete_size), kOtherFirmwareMarkers) ||
                              std::ranges::find(lines, kStartLine) != lines.end();
  if (!other_firmware && !final) return std::nullopt;
  // The banner is the first line with enough letters, which may stand before the line that held
  // the marker.
  return banner_of(lines);
}

IoResult<Identification> identify(link::Transport& port, std::chrono::milliseconds timeout) {
  std::string text;
  const auto listen_for = [&](Clock::time_point deadline) { return listen(port, text, deadline); };

  auto heard = listen_for(Clock::now() + 2 * timeout);
  // Each pass settles the listening before it and only then writes its probe, so a port whose
  // greeting decides, or whose read fails, is sent nothing. The listening after the last probe is
  // settled below the loop.
  for (const std::string_view probe : {kStatusProbe, kBuildInfoProbe}) {
    if (!heard) return std::unexpected(heard.error());
    if (*heard) return **heard;
    if (auto written = port.write_all(probe); !written) return std::unexpected(written.error());
    heard = listen_for(Clock::now() + timeout);
  }
  if (!heard) return std::unexpected(heard.error());
  if (*heard) return **heard;
  // An unfinished last line is left out even here: a device that sent only text without a line
  // feed, and no GRBL marker, counts as silent.
  return classify(text, true).value_or(Identification::silent());
}

IoResult<Identification> identify_port(std::string_view name, std::uint32_t baud, bool dtr, bool hardware_flow,
                                       std::chrono::milliseconds timeout) {
  auto port = transport::open_serial(name, baud, dtr, hardware_flow);
  if (!port) return std::unexpected(transport::port_open_error(name, std::move(port.error())));
  return identify(*port, timeout);
}

}  // namespace vemro::identify
