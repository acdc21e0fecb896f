/*
 * Plays a job through without a machine: lines update a model of the controller's modes, offsets
 * and position, and their moves are checked against the stock, the spindle state, the keep-out
 * zones and, at the end, the travel. dry_run() prepares a snapshot and the cleared material,
 * simulate() feeds the lines in order to one Simulation, and finish() closes the report. Within a
 * line, units come before axis values, modal words before the offset, and the offset before the
 * move, as each step reads what the earlier ones left. Positions are kept in machine coordinates
 * and turned into work coordinates with the line's offset.
 */
#include "checks/preflight.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/saturating_cast.hpp"
#include "checks/keepout_check.hpp"
#include "checks/line_scan.hpp"
#include "checks/preflight_screen.hpp"
#include "gcode/arcs.hpp"
#include "gcode/blank.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "gcode/marlin_command.hpp"
#include "i18n/text.hpp"

namespace vemro::preflight {
namespace {

using gcode::Motion;
using gcode::Word;
using machine::Axes;
using machine::MachineSnapshot;

// Below the top (or the safe height) means below it by more than this.
constexpr double kTolerance = 1e-6;
constexpr std::array<char, 3> kAxisLetters = {'X', 'Y', 'Z'};

// G38.2 is held as 38 and 2. Words other than G and M get zeros, so that codes_ matches words_
// index for index.
struct WordCode {
  uint32_t code;
  uint32_t sub;
};

// What one parsed line holds, read in one scan of its words: the first
// value of each letter that counts (in mm for axes, centres and radius).
// A bit says which are present, so that nothing is cleared per line.
class LineWords {
 public:
  // The order matters: axis() and centre() add an axis index to X and I, and any_axis() expects X,
  // Y and Z in the three lowest bits. A new slot also needs room in values_.
  enum Slot : uint8_t { X, Y, Z, I, J, K, R, L, P };

  // A repeated letter keeps its first value: X1 X2 reads as X1.
  void keep_first(Slot slot, double value) {
    if (present_ & (1u << slot)) return;
    present_ |= 1u << slot;
    values_[slot] = value;
  }
  std::optional<double> get(Slot slot) const {
    return present_ & (1u << slot) ? std::optional<double>(values_[slot]) : std::nullopt;
  }
  std::optional<double> axis(int a) const { return get(static_cast<Slot>(X + a)); }
  std::optional<double> centre(int a) const { return get(static_cast<Slot>(I + a)); }
  bool any_axis() const { return (present_ & 7u) != 0; }

  bool has_m6 = false;
  bool starts_spindle = false;  // M3 or M4

 private:
  uint16_t present_ = 0;
  std::array<double, 9> values_;  // meaningful where present
};

// A rapid move through uncut stock, across or down; with a tool table the
// material already removed is known to be out of the way.
std::string rapid_in_stock(bool plunge, bool tools) {
  if (plunge) {
    return std::string(tools ? i18n::text("plongée en rapide dans la matière (G0 sous le dessus du brut, hors de la "
                                          "matière déjà enlevée)",
                                          "rapid plunge into the material (G0 below the stock top, outside the "
                                          "material already removed)")
                             : i18n::text("plongée en rapide dans la matière (G0 sous le dessus du brut)",
                                          "rapid plunge into the material (G0 below the stock top)"));
  }
  return std::string(tools ? i18n::text("déplacement rapide en XY dans la matière (sous le dessus du brut, hors de la "
                                        "matière déjà enlevée)",
                                        "rapid XY move inside the material (below the stock top, outside the material "
                                        "already removed)")
                           : i18n::text("déplacement rapide en XY dans la matière (Z sous le dessus du brut)",
                                        "rapid XY move inside the material (Z below the stock top)"));
}

// What a line's modal words ask beyond the modal state.
struct LineEffects {
  bool machine_coordinates = false;  // G53
  bool sets_g92 = false;             // G92
  bool sets_offset = false;          // G10
  bool unknown_path = false;         // G28, G30
  bool canned_cycle = false;         // G73, G76, G81 to G89
  bool stop = false;                 // M0, M1, M6
};

// The controller's state as of the last line read. One instance serves one text, since finish()
// moves the report out. It holds references to the snapshot and the material, which must outlive
// it, and it changes the material as cuts are made.
class Simulation {
 public:
  Simulation(const MachineSnapshot& snapshot, ClearedMaterial& material, const JobCheckRequest& request)
      : snapshot_(snapshot), material_(material) {
    offsets_ = snapshot.work_offsets;
    g92_ = snapshot.g92_offset;
    tool_length_ = snapshot.tool_length_offset;
    // offsets_ has six entries, so the index is held to 5 at most.
    work_system_ = std::min<int>(snapshot.work_system, 5);
    auto& active = offsets_[work_system_];
    // A reported offset is the sum of the work system, G92 and the tool length. Taking the last
    // two away leaves the system's own entry, and line_offset() adds them back. With a reported Z
    // of -50, G92 at 2 and a tool length of 3, the entry is -55, and the sum is -50 again.
    if (!active && snapshot.reported_work_offset) {
      active = Axes{};
      for (int axis = 0; axis < 3; ++axis) (*active)[axis] = (*snapshot.reported_work_offset)[axis] - g92_[axis];
      (*active)[2] -= tool_length_;
    }
    if (snapshot.machine_position) position_ = TrackedPosition::known(*snapshot.machine_position);
    if (snapshot.modal) {
      motion_ = snapshot.modal->motion;
      probe_sub_code_ = snapshot.modal->probe_sub_code;
      absolute_ = snapshot.modal->absolute;
      // A job that starts under G91 counts as incremental even if it has no G91 word itself.
      report_.incremental_distances = !absolute_;
      metric_ = snapshot.modal->metric;
      plane_ = snapshot.modal->plane;
    }
    keepout_ = keepout::check_job_from_modal(snapshot, request);
  }

  void line(uint64_t number, const ScannedLine& scanned);
  PreflightReport finish();

 private:
  void blocking(uint64_t line, std::string message) {
    report_.push_unique(Severity::Blocking, line, std::move(message));
  }
  void warning(std::optional<uint64_t> line, std::string message) {
    report_.push_unique(Severity::Warning, line, std::move(message));
  }
  // A command the board would run otherwise than GRBL, or not at all.
  std::optional<std::string> board_build_finding(std::string_view text) const;
  // Tells the keep-out check of a line whose effect cannot be followed; without a check it does
  // nothing.
  void refuse_line(uint64_t number, std::string_view text) {
    if (keepout_) keepout_->refuse_line(number, text);
  }
  void refuse_unknown_path(uint64_t number, std::string_view text) {
    if (keepout_) keepout_->refuse_unknown_path(number, text);
  }
  // Having a check is not enough: it must also count at least one zone that is on.
  bool zones_on() const { return keepout_ && keepout_->active > 0; }

  LineWords read_words() const;
  LineEffects apply_modal_words(uint64_t number);
  void set_work_offset(uint64_t number, std::string_view text, const LineWords& line);
  void set_g92(uint64_t number, std::string_view text, const LineWords& line);
  std::optional<Axes> line_offset() const;
  void move(uint64_t number, const LineWords& line, bool machine_coordinates, const std::optional<Axes>& offset);
  // The pieces of a move, in the order it runs through them.
  TrackedPosition move_target(const LineWords& line, bool machine_coordinates, const std::optional<Axes>& offset) const;
  void widen_bounds(const LineWords& line, const TrackedPosition& start, const TrackedPosition& target,
                    bool machine_coordinates, const std::optional<Axes>& offset);
  // The arc's centre in its plane, none for a straight move or an arc that
  // cannot be placed (a blocking finding when it cannot be made at all).
  std::optional<keepout::KeepOutMove::Arc> arc_of(uint64_t number, const LineWords& line, const TrackedPosition& start,
                                                  const TrackedPosition& target, const std::optional<Axes>& offset);
  void check_rapid(uint64_t number, const LineWords& line, const TrackedPosition& start, const TrackedPosition& target,
                   const TrackedPosition& work_start, const TrackedPosition& work_end);
  void record_cut(const TrackedPosition& work_start, const TrackedPosition& work_end,
                  const std::optional<keepout::KeepOutMove::Arc>& arc, const std::optional<Axes>& offset);
  void end_of_job();

  const MachineSnapshot& snapshot_;
  ClearedMaterial& material_;
  std::optional<keepout::KeepOutJobCheck> keepout_;
  PreflightReport report_;

  // An axis without a value is at an unknown place, and what is computed from it stays unknown
  // too. An absolute or G53 move can make it known again.
  TrackedPosition position_;  // machine coordinates
  // An empty entry is a system whose offset was not read; it is not the same as an offset of zero.
  std::array<std::optional<Axes>, 6> offsets_;
  Axes g92_{};
  double tool_length_ = 0.0;
  int work_system_ = 0;
  Motion motion_ = Motion::G0;
  uint8_t probe_sub_code_ = 0;
  gcode::Plane plane_ = gcode::Plane::XY;
  bool absolute_ = true;
  bool metric_ = true;
  bool inverse_time_ = false;
  // Starts false whatever the machine's state: the job has to give its own F word before its first
  // cut.
  bool feed_given_ = false;
  bool spindle_on_ = false;
  bool coolant_on_ = false;
  double spindle_speed_ = 0.0;
  // Set in move() by the first Z word that gets there, so the Z of a G10 or G92 line does not
  // count.
  bool z_seen_ = false;

  // Kept from line to line with words_ and codes_ to reuse their memory. The text of a commented
  // line may lie in it, so it must stay untouched until that line is done.
  std::string buffer_;
  std::vector<Word> words_;
  std::vector<WordCode> codes_;  // code and sub-code of each G and M word
};

// Takes one line from its raw bytes to its move. The early returns are part of the logic: an
// empty, $, % or unreadable line leaves the modes and position as they were, and a line whose axis
// words are not a target returns before move().
void Simulation::line(uint64_t number, const ScannedLine& scanned) {
  const std::string_view raw = scanned.text;
  const bool comments = (scanned.bytes & kCommentBytes) != 0;
  // The operation's name is read from the comments, so this takes the raw line, before they are
  // stripped.
  if (keepout_ && comments) keepout_->note_operation(raw);
  // Most lines of a job have no comment: trimming them is all the stripping
  // they need, without a copy.
  const std::string_view text = comments ? gcode::strip_comments(raw, buffer_) : gcode::trim_blanks(raw);
  if (text.empty()) return;
  // The text keeps some of the line's bytes and adds none.
  if ((scanned.bytes & kRealtimeBytes) != 0) {
    if (auto message = realtime_byte_finding(number, text)) blocking(number, std::move(*message));
  }
  if (auto message = line_length_finding(number, text, snapshot_.controller_kind))
    blocking(number, std::move(*message));
  if (text.front() == '$') {
    // Of the $ lines, only those that begin with $G or $# go by without being refused to the
    // keep-out check; $H, for one, is refused as an unknown path.
    if (text == "$" || !(text.starts_with("$G") || text.starts_with("$#"))) refuse_unknown_path(number, text);
    if (auto message = protected_line_finding(text)) blocking(number, std::move(*message));
    return;
  }
  if (text == "%") return;
  // Nothing is taken from a line that cannot be parsed, not even the words before the bad one. The
  // keep-out check is told as well, since the line might have moved the tool.
  if (!gcode::parse_words(text, words_)) {
    blocking(number, i18n::format("ligne illisible : « {} »", "unreadable line: “{}”", text));
    refuse_line(number, text);
    return;
  }
  if (keepout_) keepout_->screen_line(number, text, words_);
  // Codes are read once: G and M words are compared many times below.
  codes_.clear();
  // The word screen follows what GRBL accepts, so it is left out for the other controllers.
  const bool screen = snapshot_.controller_kind == machine::ControllerKind::Grbl;
  for (const Word& w : words_) {
    const bool coded = w.letter == 'G' || w.letter == 'M';
    const WordCode code = coded ? WordCode{w.code(), w.sub_code()} : WordCode{0, 0};
    codes_.push_back(code);
    if (screen && !grbl_letter_passes(w.letter)) {
      if (auto message = unsupported_word_finding(w, code.code, code.sub, snapshot_.pause_at_tool_change)) {
        blocking(number, std::move(*message));
      }
    }
    // Units are settled here, before read_words() scales anything, because G20 and G21 hold for
    // the whole line wherever they stand: in "X1 G20", X is already 25.4 mm.
    if (w.letter == 'G' && code.sub == 0 && (code.code == 20 || code.code == 21)) metric_ = code.code == 21;
  }
  if (auto message = board_build_finding(text)) blocking(number, std::move(*message));
  const LineWords line = read_words();

  const LineEffects effects = apply_modal_words(number);
  if (line.has_m6) ++report_.tool_changes;

  // T words come before the stop, so that in "T2 M6" the tool is named by the time the material
  // hears of the stop.
  for (const Word& w : words_) {
    if (w.letter == 'T') material_.select_tool(w.value);
  }
  if (effects.stop) material_.stop_without_named_tool();

  // Asked once all the words are applied, so "M3 S12000" and "S12000 M3" read alike, and a speed
  // given on an earlier line counts. An M5 after the M3 on the same line turns spindle_on_ off and
  // skips these warnings.
  if (line.starts_spindle && spindle_on_) {
    if (!(spindle_speed_ > 0.0) && !snapshot_.manual_spindle) {
      warning(number, i18n::text_string("broche démarrée sans vitesse (mot S absent ou nul)",
                                        "spindle started without a speed (S word missing or zero)"));
    }
    // Half a turn of margin: with a maximum of 10000, a speed of 10000.5 passes and 10001 gives
    // the warning.
    if (snapshot_.max_spindle_speed && spindle_speed_ > *snapshot_.max_spindle_speed + 0.5) {
      warning(number, i18n::format("vitesse de broche {} tr/min au-delà du maximum du contrôleur ({} tr/min, $30) : "
                                   "elle sera plafonnée",
                                   "spindle speed {} rpm above the controller maximum ({} rpm, $30): it will be capped",
                                   spindle_speed_, *snapshot_.max_spindle_speed));
    }
  }

  // Computed after the modal words, so a G55 on this line already counts, and before G10 or G92
  // change anything, so their new values reach the material with the next line that gets this far.
  const std::optional<Axes> offset = line_offset();
  material_.set_origin(offset);

  // The axis words of G10 and G92 are offset values, not targets. Letting such a line reach move()
  // would shift the tracked position by a move that does not take place.
  if (effects.sets_offset) {
    set_work_offset(number, text, line);
    return;
  }
  if (effects.sets_g92) {
    set_g92(number, text, line);
    return;
  }
  if (effects.unknown_path || effects.canned_cycle) {
    refuse_unknown_path(number, text);
    // Where the tool ends up cannot be told from the line. Later absolute moves bring back the
    // axes they name, one by one, while relative ones leave them unknown.
    position_ = TrackedPosition{};
    // Without this, a line after the cycle with only X and Y would be played as the motion in
    // force before it; move() returns on Cancel.
    if (effects.canned_cycle) motion_ = Motion::Cancel;
    return;
  }
  // Unlike the case above, the line goes on: the stop check and any move it holds are still run,
  // from an unknown position.
  if (line.has_m6 && snapshot_.controller_tool_change && zones_on()) {
    // The controller changes the tool on its own path.
    refuse_unknown_path(number, text);
    position_ = TrackedPosition{};
  }

  if (effects.stop) {
    // The height compared is the work Z. At machine Z -45 with an offset of -48, the tool stands
    // at 3, below a safe height of 5, and the stop gets the warning. When the height cannot be
    // worked out, the warning comes only if no Z word has been seen yet.
    if (position_[2] && offset) {
      if (*position_[2] - (*offset)[2] < snapshot_.safe_height - kTolerance) {
        warning(number, stop_below_safe_height(snapshot_.safe_height));
      }
    } else if (!z_seen_) {
      warning(number, stop_below_safe_height(snapshot_.safe_height));
    }
  }
  move(number, line, effects.machine_coordinates, offset);
}

// The modal words of the line, in the order they stand.
LineEffects Simulation::apply_modal_words(uint64_t number) {
  LineEffects effects;
  for (size_t k = 0; k < words_.size(); ++k) {
    const Word& w = words_[k];
    const uint32_t code = codes_[k].code;
    const uint32_t sub = codes_[k].sub;
    if (w.letter == 'G') {
      if (code == 38 && sub >= 2 && sub <= 5) {
        motion_ = Motion::Probe;
        // The keep-out check receives the sub-code with the move.
        probe_sub_code_ = static_cast<uint8_t>(sub);
      } else if (code == 92 && sub == 1) {
        // G92.1 clears the offset at once, so a move on the same line already goes without it. G92
        // itself is only noted, as set_g92() needs the axis words.
        g92_ = Axes{};
      } else if (sub == 0) {
        // Other sub-codes have no effect here: G28.1, which stores a position in GRBL, is not
        // taken for a trip to it.
        switch (code) {
          case 0:
          case 1:
          case 2:
          // The cast relies on Motion giving G0 to G3 the values 0 to 3, as the one below relies
          // on Plane using 17 to 19.
          case 3: motion_ = static_cast<Motion>(code); break;
          case 80: motion_ = Motion::Cancel; break;
          case 17:
          case 18:
          case 19: plane_ = static_cast<gcode::Plane>(code); break;
          case 53: effects.machine_coordinates = true; break;
          case 54:
          case 55:
          case 56:
          case 57:
          case 58:
          // G54 gives 0 and G59 gives 5, the indexes of offsets_.
          case 59: work_system_ = static_cast<int>(code) - 54; break;
          case 90: absolute_ = true; break;
          case 91:
            absolute_ = false;
            // Not cleared by a later G90: the report tells whether incremental distances were used
            // anywhere in the job.
            report_.incremental_distances = true;
            break;
          case 92: effects.sets_g92 = true; break;
          case 93: inverse_time_ = true; break;
          case 94: inverse_time_ = false; break;
          case 10: effects.sets_offset = true; break;
          case 28:
          case 30: effects.unknown_path = true; break;
          case 73:
          case 76:
          case 81:
          case 82:
          case 83:
          case 84:
          case 85:
          case 86:
          case 87:
          case 88:
          case 89: effects.canned_cycle = true; break;
          default: break;
        }
      }
    } else if (w.letter == 'M' && sub == 0) {
      switch (code) {
        case 0:
        case 1:
        // The three codes at which the job waits; line() then compares the tool's height with the
        // safe height.
        case 6: effects.stop = true; break;
        case 2:
        case 30:
          // Lines after the end of the program are played from G90 and G54 with spindle and
          // coolant off. This is also what keeps end_of_job() from warning about a job that ends
          // with M30.
          absolute_ = true;
          spindle_on_ = false;
          coolant_on_ = false;
          work_system_ = 0;
          break;
        case 3:
        case 4:
          spindle_on_ = true;
          if (snapshot_.laser_mode) {
            blocking(number, i18n::text_string(
                                 "mode laser actif sur le contrôleur ($32=1) : la broche serait coupée à chaque "
                                 "déplacement rapide. Réglez $32=0",
                                 "laser mode is on in the controller ($32=1): the spindle would stop on every rapid "
                                 "move. Set $32=0"));
          }
          break;
        case 5: spindle_on_ = false; break;
        case 7:
        case 8: coolant_on_ = true; break;
        case 9: coolant_on_ = false; break;
        default: break;
      }
    } else if (w.letter == 'F') {
      feed_given_ = true;
    } else if (w.letter == 'S') {
      spindle_speed_ = w.value;
    }
  }
  return effects;
}

// Gives at most one finding, for the first word concerned, with the M28 test ahead of the others.
// It reads codes_, so it must be called after line() has filled them.
std::optional<std::string> Simulation::board_build_finding(std::string_view text) const {
  // Read as the board reads it, whatever the spelling ("M 28", "N10 M28").
  if (snapshot_.controller_kind == machine::ControllerKind::Marlin && gcode::marlin_card_write(text)) {
    return i18n::format(
        "« {} » : sur Marlin, M28 fait écrire les lignes suivantes dans un fichier de la carte SD au lieu de les "
        "exécuter, jusqu'à M29, un ARRÊT compris sur une carte sans analyseur d'urgence",
        "“{}”: on Marlin, M28 makes the board write the lines that follow to a file of its SD card instead of running "
        "them, until M29, a STOP included on a board without the emergency parser",
        text);
  }
  for (size_t k = 0; k < words_.size(); ++k) {
    const char32_t letter = words_[k].letter;
    const WordCode code = codes_[k];
    // G28.1 and G30.1 too: Marlin's parser ignores the sub-code and homes
    // or probes where GRBL stores a position.
    if (letter == 'G' && (code.code == 28 || code.code == 30) &&
        snapshot_.controller_kind == machine::ControllerKind::Marlin) {
      return i18n::format(
          "« {} » : sur Marlin, G28 fait la prise d'origine et efface le zéro pièce de l'axe (G30 palpe le plateau), là "
          "où GRBL va à une position enregistrée : remplacez-le par un déplacement en coordonnées machine (G53 G0 Z…)",
          "“{}”: on Marlin, G28 homes the axis and drops its work zero (G30 probes the bed), where GRBL goes to a "
          "stored position: replace it with a move in machine coordinates (G53 G0 Z…)",
          text);
    }
    // Past this point only plain M codes matter, and each test depends on what the board was found
    // to lack.
    if (letter != 'M' || code.sub != 0) continue;
    if ((code.code == 3 || code.code == 4) && snapshot_.board_without_cutter) {
      return i18n::format("« {} » : la carte est construite sans broche (M3, M4 et M5 lui sont inconnus)",
                          "“{}”: the board is built without a spindle (M3, M4 and M5 are unknown to it)", text);
    }
    if ((code.code == 7 || code.code == 8) && snapshot_.board_without_coolant) {
      return i18n::format("« {} » : la carte est construite sans arrosage (M7, M8 et M9 lui sont inconnus)",
                          "“{}”: the board is built without coolant (M7, M8 and M9 are unknown to it)", text);
    }
  }
  return std::nullopt;
}

// Axis, centre and radius words are lengths and are brought to mm: X2 under G20 becomes 50.8. L
// and P are selectors, left as written. metric_ and codes_ must already be up to date for this
// line.
LineWords Simulation::read_words() const {
  LineWords line;
  const double scale = metric_ ? 1.0 : 25.4;
  for (size_t k = 0; k < words_.size(); ++k) {
    const Word& w = words_[k];
    switch (w.letter) {
      case 'X': line.keep_first(LineWords::X, w.value * scale); break;
      case 'Y': line.keep_first(LineWords::Y, w.value * scale); break;
      case 'Z': line.keep_first(LineWords::Z, w.value * scale); break;
      case 'I': line.keep_first(LineWords::I, w.value * scale); break;
      case 'J': line.keep_first(LineWords::J, w.value * scale); break;
      case 'K': line.keep_first(LineWords::K, w.value * scale); break;
      case 'R': line.keep_first(LineWords::R, w.value * scale); break;
      case 'L': line.keep_first(LineWords::L, w.value); break;
      case 'P': line.keep_first(LineWords::P, w.value); break;
      case 'M':
        if (codes_[k].sub == 0 && codes_[k].code == 6) line.has_m6 = true;
        if (codes_[k].sub == 0 && (codes_[k].code == 3 || codes_[k].code == 4)) line.starts_spindle = true;
        break;
      default: break;
    }
  }
  return line;
}

// The work offset in force for the line's targets: the active work system
// with G92 and, on Z, the tool length.
std::optional<Axes> Simulation::line_offset() const {
  const auto& entry = offsets_[work_system_];
  // An unread system gives no offset rather than zero; move_target() then leaves absolute targets
  // unknown.
  if (!entry) return std::nullopt;
  Axes offset{};
  for (int axis = 0; axis < 3; ++axis) offset[axis] = (*entry)[axis] + g92_[axis];
  offset[2] += tool_length_;
  return offset;
}

// L2 writes the value as the offset itself; L20 finds the offset that makes the current position
// read as the value. At machine X 100 with no G92, "G10 L20 P1 X10" stores 90, and 100 - 90 reads
// as 10. P1 to P6 are entries 0 to 5, while P0 or no P means the active system. Another L leaves
// the values as they are.
void Simulation::set_work_offset(uint64_t number, std::string_view text, const LineWords& line) {
  const auto l_word = line.get(LineWords::L);
  const auto p_word = line.get(LineWords::P);
  const int32_t l = l_word ? base::saturating_cast<int32_t>(*l_word) : 0;
  const uint64_t p = p_word ? base::saturating_cast<uint64_t>(*p_word) : 0;
  if (p > 6) return;
  auto& entry = offsets_[p == 0 ? work_system_ : static_cast<int>(p) - 1];
  for (int axis = 0; axis < 3; ++axis) {
    if (!line.axis(axis)) continue;
    // An entry that was not read starts from zeros, so the axes this line does not name hold
    // made-up values; the line is refused to the keep-out check for that reason.
    if (!entry) {
      entry = Axes{};
      refuse_line(number, text);
    }
    // L20 is measured from the current position; where that is unknown the axis keeps its value
    // and the line is refused.
    if (l == 20 && !position_[axis]) refuse_line(number, text);
    const double value = *line.axis(axis);
    if (l == 2) {
      (*entry)[axis] = value;
    } else if (l == 20 && position_[axis]) {
      (*entry)[axis] = *position_[axis] - g92_[axis] - value - (axis == 2 ? tool_length_ : 0.0);
    }
  }
}

// Finds the G92 offset that makes the current position read as the given value. At machine X 100
// with a system offset of 90, "G92 X0" stores 10; line_offset() then gives 100 and the work X is
// 0. Axes that are not named keep their value, and an axis without a system offset or a known
// position is left alone and the line refused.
void Simulation::set_g92(uint64_t number, std::string_view text, const LineWords& line) {
  const auto& entry = offsets_[work_system_];
  for (int axis = 0; axis < 3; ++axis) {
    if (!line.axis(axis)) continue;
    if (entry && position_[axis]) {
      g92_[axis] = *position_[axis] - (*entry)[axis] - *line.axis(axis) - (axis == 2 ? tool_length_ : 0.0);
    } else {
      refuse_line(number, text);
    }
  }
}

// Axes without a word stay where they are. G53 is tested first, so its values are machine
// coordinates even under G91.
TrackedPosition Simulation::move_target(const LineWords& line, bool machine_coordinates,
                                        const std::optional<Axes>& offset) const {
  TrackedPosition target = position_;
  for (int axis = 0; axis < 3; ++axis) {
    if (!line.axis(axis)) continue;
    const double value = *line.axis(axis);
    auto& t = target[axis];
    if (machine_coordinates) {
      t = value;
    } else if (!absolute_) {
      // A relative move from an unknown place ends at an unknown place.
      t = position_[axis] ? std::optional<double>(*position_[axis] + value) : std::nullopt;
    } else {
      // Needs only the offset, not the start, which is how an axis lost to a probe or a cycle
      // becomes known again.
      t = offset ? std::optional<double>(value + (*offset)[axis]) : std::nullopt;
    }
  }
  return target;
}

// Only the axes the line names count. The machine bounds take both ends of the move, the work
// bounds only its target, so the place where the tool stood before the job does not add to the
// job's size.
void Simulation::widen_bounds(const LineWords& line, const TrackedPosition& start, const TrackedPosition& target,
                              bool machine_coordinates, const std::optional<Axes>& offset) {
  for (int axis = 0; axis < 3; ++axis) {
    if (!line.axis(axis)) continue;
    const double value = *line.axis(axis);
    std::optional<double> work;
    if (machine_coordinates) {
      if (offset) work = value - (*offset)[axis];
    } else if (absolute_) {
      // Known without any offset or position: "G90 X50" widens the work bounds to 50 even when the
      // machine bounds cannot follow. The size check for a machine that is not homed relies on
      // this.
      work = value;
    } else if (start[axis] && offset) {
      work = *start[axis] - (*offset)[axis] + value;
    }
    if (work) report_.work_bounds.include(axis, *work);
    if (start[axis]) report_.machine_bounds.include(axis, *start[axis]);
    if (target[axis]) report_.machine_bounds.include(axis, *target[axis]);
  }
}

// Works in machine coordinates throughout, and also widens both bounds by the arc's extents, which
// widen_bounds() cannot do from the end points alone.
std::optional<keepout::KeepOutMove::Arc> Simulation::arc_of(uint64_t number, const LineWords& line,
                                                            const TrackedPosition& start, const TrackedPosition& target,
                                                            const std::optional<Axes>& offset) {
  if (motion_ != Motion::G2 && motion_ != Motion::G3) return std::nullopt;
  const gcode::PlaneAxes axes = gcode::plane_axes(plane_);
  const int first = axes.first;
  const int second = axes.second;
  // With an end unknown there is no finding, only no arc; record_cut() then passes on a cut
  // without a path.
  if (!start[first] || !start[second] || !target[first] || !target[second]) return std::nullopt;
  const bool clockwise = motion_ == Motion::G2;
  std::optional<gcode::Xy> offsets;
  // Of the two centre words of the plane, a missing one counts as 0. With neither, offsets stays
  // empty and R has to place the centre.
  if (line.centre(first) || line.centre(second)) {
    offsets = gcode::Xy{line.centre(first).value_or(0.0), line.centre(second).value_or(0.0)};
  }
  const gcode::Xy a{*start[first], *start[second]};
  const gcode::Xy b{*target[first], *target[second]};
  const auto centre = gcode::arc_centre_from_radius(a, b, offsets, line.get(LineWords::R), clockwise);
  if (!centre) {
    blocking(number, i18n::text_string("arc impossible (rayon trop petit ou centre absent) : GRBL le refuserait",
                                       "impossible arc (radius too small or no center): GRBL would reject it"));
    return std::nullopt;
  }
  // An arc can reach beyond both its ends: G2 from (0, 0) to (10, 0) about (5, 0) climbs to Y 5
  // although it starts and stops at Y 0.
  const auto box = gcode::arc_extents(a, b, *centre, clockwise);
  report_.machine_bounds.include(first, box.min.x);
  report_.machine_bounds.include(first, box.max.x);
  report_.machine_bounds.include(second, box.min.y);
  report_.machine_bounds.include(second, box.max.y);
  // The same box less the offset; without one, only the machine bounds include the bulge.
  if (offset) {
    report_.work_bounds.include(first, box.min.x - (*offset)[first]);
    report_.work_bounds.include(first, box.max.x - (*offset)[first]);
    report_.work_bounds.include(second, box.min.y - (*offset)[second]);
    report_.work_bounds.include(second, box.max.y - (*offset)[second]);
  }
  return keepout::KeepOutMove::Arc{first, second, centre->x, centre->y, clockwise};
}

// Blocks a G0 that runs through stock still in place. The height test comes first, and
// rapid_hits_stock() then has the last word, with the material cut so far. The tool table only
// changes the wording of the message.
void Simulation::check_rapid(uint64_t number, const LineWords& line, const TrackedPosition& start,
                             const TrackedPosition& target, const TrackedPosition& work_start,
                             const TrackedPosition& work_end) {
  const double top = snapshot_.stock_top;
  const auto below_top = [&](const std::optional<double>& z) { return z && *z < top - kTolerance; };
  bool changes_xy = false;
  for (int axis = 0; axis < 2; ++axis) {
    if (!line.axis(axis)) continue;
    // An axis whose start or target is unknown counts as moving; a word that repeats the current
    // place, like X10 at X10, does not.
    if (!start[axis] || !target[axis] || std::abs(*target[axis] - *start[axis]) > kTolerance) changes_xy = true;
  }
  const auto& z0 = work_start[2];
  const auto& z1 = work_end[2];
  // The lower of the two ends, or the only one known. With neither known it stays empty,
  // below_top() is false and nothing is blocked.
  std::optional<double> lowest = z0;
  if (z1 && (!lowest || *z1 < *lowest)) lowest = z1;
  const bool tools = material_.tool_table_known();
  if (changes_xy && below_top(lowest)) {
    if (rapid_hits_stock(work_start, work_end, material_, top)) blocking(number, rapid_in_stock(false, tools));
  } else {
    // Going down, or arriving at a known height from an unknown one, which is treated as going
    // down.
    const bool plunge = (z0 && z1 && *z1 < *z0) || (!z0 && z1);
    if (plunge && below_top(z1) && rapid_hits_stock(work_start, work_end, material_, top)) {
      blocking(number, rapid_in_stock(true, tools));
    }
  }
  if (changes_xy && !z_seen_) {
    warning(number,
            i18n::text_string("premier déplacement en XY avant toute remontée de Z : vérifiez que l'outil est dégagé",
                              "first XY move before any Z raise: check that the tool is clear"));
  }
}

// Adds the path to the material in work coordinates, so that later rapids through it can be let
// by: a G1 as its two ends, an arc as a chain of points.
void Simulation::record_cut(const TrackedPosition& work_start, const TrackedPosition& work_end,
                            const std::optional<keepout::KeepOutMove::Arc>& arc, const std::optional<Axes>& offset) {
  const double top = snapshot_.stock_top;
  const auto a = work_start.point();
  const auto b = work_end.point();
  if (a && b && motion_ == Motion::G1) {
    const std::array<Axes, 2> segment = {*a, *b};
    material_.add_cut(segment, top);
  } else if (a && b && arc && offset) {
    // The arc's centre is in machine coordinates while the two ends are in work coordinates, hence
    // the offset taken from it here.
    const auto points =
        arc_points(*a, *b, arc->first_axis, arc->second_axis, arc->centre_first - (*offset)[arc->first_axis],
                   arc->centre_second - (*offset)[arc->second_axis], arc->clockwise);
    material_.add_cut(points, top);
  } else {
    // A cut that cannot be placed is still handed over, as an empty path, rather than passed over
    // in silence.
    material_.add_cut({}, top);
  }
}

// Makes the line's move: works out the target, runs the checks, then records the cut. position_ is
// written last, because the target and the checks are built on where the move starts.
void Simulation::move(uint64_t number, const LineWords& line, bool machine_coordinates,
                      const std::optional<Axes>& offset) {
  // Set ahead of check_rapid(), so a first rapid that has its own Z word does not get the warning
  // about XY before Z.
  if (line.axis(2)) z_seen_ = true;
  // A line with only modes, feed or speed ends here, as does a line with axis words after G80.
  if (!line.any_axis() || motion_ == Motion::Cancel) return;

  const TrackedPosition start = position_;
  TrackedPosition target = move_target(line, machine_coordinates, offset);
  const bool cutting = motion_ == Motion::G1 || motion_ == Motion::G2 || motion_ == Motion::G3;
  if (cutting && !machine_coordinates && !feed_given_) {
    blocking(number,
             i18n::text_string("mouvement d'usinage sans vitesse d'avance (mot F jamais donné) : GRBL le refuserait",
                               "cutting move without a feed rate (no F word given): GRBL would reject it"));
  }
  widen_bounds(line, start, target, machine_coordinates, offset);
  const std::optional<keepout::KeepOutMove::Arc> arc = arc_of(number, line, start, target, offset);

  // The move in work coordinates.
  const auto in_work = [&](const TrackedPosition& p) {
    TrackedPosition work;
    // Without an offset each axis stays unknown, and the checks against the stock top stay silent
    // instead of comparing machine heights with a work height.
    if (!offset) return work;
    for (int axis = 0; axis < 3; ++axis) {
      if (p[axis]) work[axis] = *p[axis] - (*offset)[axis];
    }
    return work;
  };
  const TrackedPosition work_start = in_work(start);
  const TrackedPosition work_end = in_work(target);
  const double top = snapshot_.stock_top;
  const auto below_top = [&](const std::optional<double>& z) { return z && *z < top - kTolerance; };

  if (motion_ == Motion::G0) check_rapid(number, line, start, target, work_start, work_end);
  // One end known to be below the top is enough, so both a descent into the stock and a climb out
  // of it are caught.
  if (cutting && !spindle_on_ && !snapshot_.manual_spindle && (below_top(work_start[2]) || below_top(work_end[2]))) {
    blocking(number, i18n::text_string("usinage dans la matière broche arrêtée (aucun M3/M4 avant)",
                                       "cutting into the material with the spindle stopped (no M3/M4 before)"));
  }

  // Runs for each motion that gets this far, probes included, and with unknown axes left unset so
  // that the check can raise its own doubts.
  if (keepout_) {
    keepout::KeepOutMove move;
    move.start = start;
    move.end = target;
    move.z_word = line.axis(2);
    move.arc = arc;
    move.line = number;
    move.motion = motion_;
    move.probe_sub_code = probe_sub_code_;
    move.machine_coordinates = machine_coordinates;
    move.absolute = absolute_;
    keepout_->check_move(move);
  }

  if (cutting) record_cut(work_start, work_end, arc, offset);

  // A probe stops on contact, somewhere before its target, so the axes it names are unknown
  // afterwards. This waits until the bounds and the keep-out check have used the full travel.
  if (motion_ == Motion::Probe) {
    for (int axis = 0; axis < 3; ++axis) {
      if (line.axis(axis)) target[axis].reset();
    }
  }
  position_ = target;
}

// What can only be judged once the whole job is read. The spindle and coolant warnings carry no
// line, as they are about something absent.
void Simulation::end_of_job() {
  if (spindle_on_ && !snapshot_.manual_spindle) {
    warning(std::nullopt,
            i18n::text_string("la broche tourne encore à la fin du programme (M5 ou M30 absent) : Vemro l'arrêtera",
                              "the spindle is still running at the end of the program (no M5 or M30): Vemro will stop "
                              "it"));
  }
  if (coolant_on_) {
    warning(std::nullopt, i18n::text_string("l'arrosage reste actif à la fin du programme (M9 absent)",
                                            "coolant stays on at the end of the program (no M9)"));
  }
  for (PreflightFinding& finding : travel_findings(report_.work_bounds, report_.machine_bounds, snapshot_)) {
    report_.push_unique(finding.severity, finding.line, std::move(finding.message));
  }
}

PreflightReport Simulation::finish() {
  end_of_job();
  // Axes that got no value are not finite, and become 0 for the report. This must follow
  // end_of_job(): the travel checks skip an axis by that very sign, and zeros would pass for real
  // limits.
  for (JobBounds* bounds : {&report_.work_bounds, &report_.machine_bounds}) {
    if (!bounds->known) continue;
    for (int axis = 0; axis < 3; ++axis) {
      if (!std::isfinite(bounds->min[axis])) bounds->min[axis] = 0.0;
      if (!std::isfinite(bounds->max[axis])) bounds->max[axis] = 0.0;
    }
  }
  report_.end_position = position_;
  // The keep-out check is handed the findings, so it must come after the last of them is added and
  // before the report is moved out.
  if (keepout_) report_.keep_out = keepout_->finish(report_.findings);
  return std::move(report_);
}

}  // namespace

// Checks as much as the snapshot allows: nothing but a warning without the travel, the job's size
// when the machine is not homed or its space is unknown, and otherwise the job's actual place.
std::vector<PreflightFinding> travel_findings(const JobBounds& work_bounds, const JobBounds& machine_bounds,
                                              const MachineSnapshot& snapshot) {
  std::vector<PreflightFinding> findings;
  if (!snapshot.travel) {
    findings.push_back({std::nullopt,
                        i18n::text_string("course de la machine inconnue ($130 à $132 non lus) : limites non vérifiées",
                                          "machine travel unknown ($130 to $132 not read): limits not checked"),
                        Severity::Warning});
    return findings;
  }
  const Axes& travel = *snapshot.travel;
  using gcode::format_number;
  // The job's place is checked where the controller puts each axis once
  // homed; where it has not told that, only the job's size is.
  if (!snapshot.homed || !snapshot.space) {
    if (!snapshot.homed) {
      findings.push_back(
          {std::nullopt,
           i18n::text_string("machine non référencée (pas de retour à l'origine) : seule la taille du job est "
                             "comparée à la course",
                             "machine not homed: only the job size is compared to the travel"),
           Severity::Warning});
    } else {
      findings.push_back({std::nullopt,
                          i18n::format("{} ; seule la taille du job est comparée à la course",
                                       "{}; only the job size is compared to the travel",
                                       machine::unknown_space_text(snapshot.controller_kind)),
                          Severity::Warning});
    }
    if (!work_bounds.known) return findings;
    for (int axis = 0; axis < 3; ++axis) {
      // An axis the job does not move has no size to compare.
      if (!std::isfinite(work_bounds.min[axis]) || !std::isfinite(work_bounds.max[axis])) continue;
      const double span = work_bounds.max[axis] - work_bounds.min[axis];
      // A job from -10 to 295 spans 305 mm and is blocked on a travel of 300; the 0.001 mm absorbs
      // rounding.
      if (span > travel[axis] + 0.001) {
        findings.push_back({std::nullopt,
                            i18n::format("le job mesure {} mm sur l'axe {}, plus que la course de la machine ({} mm)",
                                         "the job measures {} mm on the {} axis, more than the machine travel ({} mm)",
                                         format_number(span), kAxisLetters[axis], format_number(travel[axis])),
                            Severity::Blocking});
      }
    }
    return findings;
  }
  if (!machine_bounds.known) return findings;
  for (int axis = 0; axis < 3; ++axis) {
    if (!std::isfinite(machine_bounds.min[axis]) || !std::isfinite(machine_bounds.max[axis])) continue;
    const double low = (*snapshot.space)[axis].low;
    const double high = (*snapshot.space)[axis].high;
    // The larger overshoot of the two sides, negative when both fit. In a space from -300 to 0, a
    // job from -305 to -10 gives 5 and -10, so it is 5 mm over.
    const double excess = std::max(low - machine_bounds.min[axis], machine_bounds.max[axis] - high);
    if (excess > 0.001) {
      findings.push_back({std::nullopt,
                          i18n::format("le job sort de la course de la machine sur l'axe {} ({} mm au-delà) : "
                                       "vérifiez l'origine pièce",
                                       "the job goes beyond the machine travel on the {} axis ({} mm over): check the "
                                       "work origin",
                                       kAxisLetters[axis], format_number(excess)),
                          Severity::Blocking});
    }
  }
  return findings;
}

// Plays one text from its first line to its report. The material comes in with earlier cuts and
// goes out with this text's cuts added.
PreflightReport simulate(std::string_view text, const MachineSnapshot& snapshot, ClearedMaterial& material,
                         const JobCheckRequest& request) {
  Simulation simulation(snapshot, material, request);
  LineScanner scanner(text);
  uint64_t number = 0;
  // Blank and comment lines are numbered too, from 1, so findings point at the job's own lines.
  for (ScannedLine line; scanner.next(line);) simulation.line(++number, line);
  return simulation.finish();
}

// Keeps only the modal fields listed here and sets the rest to their defaults, so snapshots that
// differ only in the rest compare equal. A missing modal state becomes a default one. If the
// Simulation constructor comes to read another modal field, it must be copied here as well.
MachineSnapshot read_by_dry_run(MachineSnapshot snapshot) {
  // What the simulation takes from the modal state when it starts.
  const gcode::ModalState known = snapshot.modal.value_or(gcode::ModalState{});
  gcode::ModalState read;
  read.motion = known.motion;
  read.probe_sub_code = known.probe_sub_code;
  read.absolute = known.absolute;
  read.metric = known.metric;
  read.plane = known.plane;
  read.work_system = known.work_system;
  snapshot.modal = read;
  return snapshot;
}

// Works on a copy, so that the request's stock top and project zones can replace the snapshot's
// without touching the caller's. A stock top that is not finite is ignored.
PreflightReport dry_run(std::string_view job, const MachineSnapshot& snapshot, const JobCheckRequest& request) {
  MachineSnapshot copy = snapshot;
  if (request.material_top && std::isfinite(*request.material_top)) copy.stock_top = *request.material_top;
  if (request.project_zones) copy.project_zones = keepout::validate_zones(*request.project_zones);
  ClearedMaterial material = tool_diameters(request.tools);
  // Lines already run are played first for the material they removed; their report is dropped.
  // Without a tool table this replay is skipped.
  if (request.executed && material.tool_table_known()) {
    MachineSnapshot before = copy;
    // The snapshot's position is the current one, not where those lines began, so the replay
    // starts from an unknown place. The zones are emptied too, as this pass is only after the
    // cuts.
    before.machine_position.reset();
    before.project_zones_enabled = false;
    before.machine_zones.clear();
    before.project_zones.clear();
    simulate(*request.executed, before, material, request);
  }
  return simulate(job, copy, material, request);
}

}  // namespace vemro::preflight
