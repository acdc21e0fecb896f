#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vemro::machine {

// Which translator a machine needs: none for the GRBL family, or the
// dialect of the board.
enum class FirmwareFamily : std::uint8_t {
  Grbl = 0,
  Smoothieware = 1,
  Marlin = 2,
  Duet = 3,
};

// What a translator has learned of its board's build that the driver must
// know: all false until learned, and for boards that have everything.
struct BoardBuild {
  // M112 waits its turn behind the line the board is reading: a Marlin
  // board built without its emergency parser.
  bool stop_in_turn = false;
  // M3, M4 and M5, or M7, M8 and M9, are unknown commands there.
  bool no_cutter = false;
  bool no_coolant = false;

  bool operator==(const BoardBuild&) const = default;
};

// A translator inside a Machine for a board that does not speak GRBL. The
// driver keeps speaking GRBL: what it writes goes through translate_outgoing,
// what the board answers through feed_reply, and the translator hands back
// GRBL reply text (status reports, "ok", "error:", greetings…) for the
// driver's one reply parser. Duet boards need none: their transport already
// speaks GRBL.
//
// The translators themselves live with the controller bridges; the driver
// only knows this interface and receives a factory for them.
class Bridge {
 public:
  virtual ~Bridge() = default;

  // GRBL bytes written by the machine (real-time bytes, "$" commands, jogs,
  // G-code lines); what the board cannot do, or what is answered at once,
  // is answered with reply text. Never blocks, never fails.
  virtual void translate_outgoing(std::string_view grbl, std::uint64_t now_ms) = 0;

  // Bytes received from the board; their GRBL equivalents, whole lines,
  // are appended to the reply text.
  virtual void feed_reply(std::string_view bytes, std::uint64_t now_ms) = 0;

  // Periodic work (position polls, time-outs); may queue board commands and
  // reply text.
  virtual void tick(std::uint64_t now_ms) = 0;

  // Lets the translator send what it may now, then takes every byte waiting
  // for the board.
  virtual std::string take_output() = 0;

  // Takes the whole GRBL reply text (complete lines).
  virtual std::string take_replies() = 0;

  // What the translator has learned of the board's build; it is known by
  // the time the translator greets.
  virtual BoardBuild board_build() const { return {}; }
};

// Makes the translator for a firmware family, or none.
using BridgeFactory = std::function<std::unique_ptr<Bridge>(FirmwareFamily)>;

}  // namespace vemro::machine
