// A GRBL G-code line turned into Marlin lines of one command each. Marlin
// runs the first G, M or T word of a line and reads every later word as a
// parameter of it: "G21 G90 G0 X5" would run only G21. A GRBL line thus
// goes as several lines, in the order in which GRBL carries out the words
// of one line.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "base/read_number.hpp"
#include "bridge/marlin_bridge.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/marlin_command.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "machine/commands_screen.hpp"

namespace vemro::bridge {

namespace {

using gcode::Word;

bool is_command(const Word& word) { return word.letter == 'G' || word.letter == 'M' || word.letter == 'T'; }

// The commands that GRBL knows. Any other G or M word is a command of
// Marlin's own (M104, M117, G29 ...), which goes as written.
bool grbl_command(const Word& word) {
  const std::uint32_t code = word.code();
  const std::uint32_t sub = word.sub_code();
  if (word.letter == 'T') return true;
  if (word.letter == 'M') return sub == 0 && (code <= 9 || code == 30);
  if (word.letter != 'G') return false;
  if (code == 38) return sub >= 2 && sub <= 5;
  if (sub == 1) return code == 43 || code == 91 || code == 92;
  if (sub != 0) return false;
  return code <= 4 || code == 10 || (code >= 17 && code <= 21) || code == 28 || code == 30 || code == 40 ||
         code == 49 || (code >= 53 && code <= 59) || code == 61 || code == 80 || (code >= 90 && code <= 94);
}

// A line of one of the commands whose rest of line Marlin reads as one
// string (a message, a file name: "M117 hello G0 X5" shows "hello G0 X5"),
// as written up to Marlin's comment (';'); none for any other line. M30
// is GRBL's program end here, never Marlin's file deletion.
struct FreeTextLine {
  std::uint32_t code = 0;
  std::string line;
};

bool free_text_code(std::uint32_t code) {
  return code == 16 || code == 23 || code == 28 || code == 32 || code == 33 || code == 117 || code == 118 ||
         (code >= 810 && code <= 819) || code == 928;
}

std::optional<FreeTextLine> free_text_line(std::string_view text) {
  const std::string_view line = i18n::trim(text.substr(0, text.find(';')));
  if (line.empty() || (line.front() != 'M' && line.front() != 'm')) return std::nullopt;
  std::size_t end = 1;
  while (end < line.size() && base::is_ascii_digit(line[end])) ++end;
  if (end < line.size() && line[end] == '.') return std::nullopt;
  const auto code = base::read_unsigned<std::uint32_t>(line.substr(1, end - 1));
  if (!code || !free_text_code(*code)) return std::nullopt;
  return FreeTextLine{*code, std::string(line)};
}

// Each word as the line writes it, blanks left out ("X 1 0" is "X10"), so
// that a job's numbers reach the board with all their digits; written anew
// from the words when the line holds anything else (a quoted string).
std::vector<std::string> word_texts(std::string_view line, const std::vector<Word>& words) {
  std::vector<std::string> texts;
  bool plain = true;
  for (const char c : line) {
    if (base::is_ascii_letter(c)) {
      texts.emplace_back(1, c);
    } else if (!texts.empty() && (base::is_ascii_digit(c) || c == '.' || c == '+' || c == '-')) {
      texts.back().push_back(c);
    } else if (c != ' ' && c != '\t') {
      plain = false;
    }
  }
  if (plain && texts.size() == words.size()) return texts;
  texts.clear();
  for (const Word& word : words) texts.push_back(word.text());
  return texts;
}

// The words of one GRBL line, with their texts.
struct LineWords {
  std::vector<Word> words;
  std::vector<std::string> texts;

  bool has(char32_t letter, std::uint32_t code, std::uint32_t sub_code = 0) const {
    return std::any_of(words.begin(), words.end(), [&](const Word& w) { return w.is(letter, code, sub_code); });
  }
  bool has_letter(char32_t letter) const {
    return std::any_of(words.begin(), words.end(), [&](const Word& w) { return w.letter == letter; });
  }
  const Word* first(char32_t letter) const {
    const auto found = std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.letter == letter; });
    return found == words.end() ? nullptr : &*found;
  }
  std::optional<double> last_value(char32_t letter) const {
    std::optional<double> value;
    for (const Word& word : words) {
      if (word.letter == letter) value = word.value;
    }
    return value;
  }
  // "{command} {words}": the texts of the words that `take` selects.
  template <typename Take>
  std::string command_line(std::string_view command, Take take) const {
    std::string line(command);
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (!take(words[i])) continue;
      if (!line.empty()) line += ' ';
      line += texts[i];
    }
    return line;
  }
};

bool probing(const LineWords& line) {
  return std::any_of(line.words.begin(), line.words.end(),
                     [](const Word& w) { return w.letter == 'G' && w.code() == 38; });
}

// The motion that the line's axis words follow: its own G0 to G3, G38.x
// or G80, else the modal one.
std::pair<gcode::Motion, std::uint8_t> line_motion(const LineWords& line, const gcode::ModalState& before) {
  std::pair<gcode::Motion, std::uint8_t> motion{before.motion, before.probe_sub_code};
  for (const Word& word : line.words) {
    if (word.letter != 'G') continue;
    if (word.code() == 38) motion = {gcode::Motion::Probe, static_cast<std::uint8_t>(word.sub_code())};
    if (word.sub_code() != 0) continue;
    if (word.code() <= 3) motion = {static_cast<gcode::Motion>(word.code()), 0};
    if (word.code() == 80) motion = {gcode::Motion::Cancel, 0};
  }
  return motion;
}

// Whether the line, as the controller reads it (driver::commands::compact:
// upper case, blanks gone, so "G 2 8" and "G0 28" are G28), names G28 or
// G30 in any form, readable to GRBL or not: "G28 X", "G28.1", "G 30".
// Marlin runs each as its G28 (homing, which drops the axis's work zero;
// its parser ignores a sub-code) or G30 (a bed probe), never as GRBL's.
bool names_homing_or_bed_probe(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != 'G') continue;
    std::size_t j = i + 1;
    while (j < line.size() && line[j] == '0') ++j;
    std::size_t end = j;
    while (end < line.size() && base::is_ascii_digit(line[end])) ++end;
    const std::string_view code = line.substr(j, end - j);
    if (code == "28" || code == "30") return true;
  }
  return false;
}

std::string homing_or_bed_probe_refusal() {
  return i18n::text_string(
      "le G28 de Marlin fait la prise d'origine (et efface le zéro pièce de l'axe), son G30 palpe le plateau, là où "
      "ceux de GRBL vont à une position enregistrée : faites la prise d'origine avec la commande home ($H), et "
      "allez à une position machine avec G53 G0",
      "Marlin's G28 homes the machine (and drops the axis's work zero) and its G30 probes the bed, where GRBL's "
      "go to a stored position: home with the home command ($H), and go to a machine position with G53 G0");
}

std::string card_write_refusal() {
  return i18n::text_string(
      "le M28 de Marlin fait écrire les lignes suivantes dans un fichier de sa carte SD au lieu de les exécuter, "
      "jusqu'à M29, un ARRÊT compris sur une carte sans analyseur d'urgence : il n'est pas envoyé",
      "Marlin's M28 makes the board write the lines that follow to a file of its SD card instead of running them, "
      "until M29, a STOP included on a board without the emergency parser: it is not sent");
}

// The refusal of a line that would make the board write to its card
// (M28), or define a macro of its own (M810 to M819, its commands parted by
// '|') that would when called, or run G28 or G30 in any form; read as the
// board reads it (gcode::marlin_command: a line number, blanks and case
// skipped), so "N10 m 28 f" is refused as "M28 f" is.
std::optional<std::string> marlin_own_refusal(std::string_view text) {
  if (gcode::marlin_card_write(text)) return card_write_refusal();
  for (const std::string& command : gcode::marlin_macro_commands(text)) {
    const auto read = gcode::marlin_command(command);
    if (read && read->letter == 'M' && free_text_code(read->code)) continue;  // a message or a file name, read as text
    if (names_homing_or_bed_probe(command)) return homing_or_bed_probe_refusal();
  }
  return std::nullopt;
}

// The text of the refusal of a line that Marlin cannot carry out, if it is
// one; `after` is the modal state after the line.
std::optional<std::string> refusal(const LineWords& line, const gcode::ModalState& before,
                                   const gcode::ModalState& after) {
  if (line.has('G', 93)) {
    return i18n::text_string("Marlin n'a pas d'avance en inverse du temps (G93)",
                             "Marlin has no inverse time feed rate (G93)");
  }
  if (line.has('G', 43, 1)) {
    return i18n::text_string("Marlin n'a pas de correction de longueur d'outil dynamique (G43.1)",
                             "Marlin has no dynamic tool length offset (G43.1)");
  }
  if (line.has('G', 10)) {
    const Word* l = line.first('L');
    const Word* p = line.first('P');
    const bool active_origin =
        l && l->value == 20 && (!p || p->value == 0 || p->value == static_cast<double>(before.work_system));
    if (!active_origin) {
      return i18n::text_string(
          "Marlin ne règle que l'origine du repère actif (G92) : choisissez d'abord ce repère",
          "Marlin only sets the origin of the active work coordinate system (G92): select that system first");
    }
  }
  if (probing(line) && (!after.absolute || !after.metric)) {
    // The board reports where it stopped in absolute millimetres: the
    // target is comparable only in that frame.
    return i18n::text_string(
        "le palpage sous Marlin demande des millimètres absolus : mettez G90 G21 dans la ligne de palpage",
        "probing on Marlin needs absolute millimetres: put G90 G21 in the probing line");
  }
  const gcode::Motion motion = line_motion(line, before).first;
  if (line.has('G', 53) && motion != gcode::Motion::G0 && motion != gcode::Motion::G1) {
    return i18n::text_string("G53 n'est permis qu'avec G0 ou G1", "G53 is only allowed with G0 or G1");
  }
  return std::nullopt;
}

// What the board is built with, as far as it matters to a line: an M5 or
// M9 of a board without a spindle or coolant stops what does not run, and
// goes as nothing, as GRBL takes it.
struct Build {
  bool cutter = true;
  bool coolant = true;
  bool stop_in_turn = false;  // no emergency parser: M112 waits for the line in hand
};

// Spindle speed, tool, spindle and coolant. Marlin's M3 without S runs at
// full power, so M3 and M4 always carry the speed.
void append_accessories(const LineWords& line, const gcode::ModalState& before, const gcode::ModalState& after,
                        const Build& build, std::vector<std::string>& lines) {
  const std::string speed = "S" + gcode::format_number(after.spindle_speed);
  const bool spindle_word = line.has('M', 3) || line.has('M', 4) || line.has('M', 5);
  if (line.has_letter('S') && !spindle_word && before.spindle != 0) {
    lines.push_back(fmt::format("{} {}", before.spindle == 1 ? "M3" : "M4", speed));
  }
  if (line.has_letter('T')) lines.push_back(line.command_line("", [](const Word& w) { return w.letter == 'T'; }));
  // M6: the hub's own tool-change pause does the work; Marlin has none.
  if (line.has('M', 3)) lines.push_back("M3 " + speed);
  if (line.has('M', 4)) lines.push_back("M4 " + speed);
  if (line.has('M', 5) && build.cutter) lines.emplace_back("M5");
  for (const std::uint32_t coolant : {7u, 8u, 9u}) {
    if (line.has('M', coolant) && (coolant != 9 || build.coolant)) lines.push_back(fmt::format("M{}", coolant));
  }
}

void append_dwell(const LineWords& line, const Build& build, std::vector<std::string>& lines) {
  if (!line.has('G', 4)) return;
  const bool sync =
      std::any_of(line.words.begin(), line.words.end(), [](const Word& w) { return w.letter == 'P' && w.value == 0; });
  if (sync) {
    // Answered only once the board has finished every move.
    lines.emplace_back("M400");
    lines.emplace_back("M114");
  } else if (const Word* p = line.first('P')) {
    // GRBL's seconds, Marlin's milliseconds.
    const auto ms = static_cast<std::uint64_t>(std::clamp(std::round(p->value * 1000), 0.0, 1e15));
    // A board that reads a STOP in turn reads it only once the dwell is
    // over: there it goes in pieces of half a second (longer for a dwell
    // of over an hour, which would make too many lines), and the STOP
    // waits for one piece.
    constexpr std::uint64_t kPieceMs = 500;
    constexpr std::uint64_t kMostPieces = 7200;
    const std::uint64_t piece = build.stop_in_turn ? std::max(kPieceMs, (ms + kMostPieces - 1) / kMostPieces) : ms;
    std::uint64_t left = ms;
    do {
      const std::uint64_t now = std::min(left, piece);
      lines.push_back(fmt::format("G4 P{}", now));
      left -= now;
    } while (left > 0);
  } else {
    lines.emplace_back("G4");
  }
}

// The plane goes only when it changes: a job's G17 must not fail on a
// board built without planes. G40, G49, G61, G80, G91.1, G92.1 and G94 are
// GRBL's only modes or cancel what Marlin does not have: nothing goes.
void append_modes(const LineWords& line, const gcode::ModalState& before, const gcode::ModalState& after,
                  std::vector<std::string>& lines) {
  if (after.plane != before.plane) lines.push_back(fmt::format("G{}", static_cast<int>(after.plane)));
  if (line.has('G', 20)) lines.emplace_back("G20");
  if (line.has('G', 21)) lines.emplace_back("G21");
  if (after.work_system != before.work_system) lines.push_back(fmt::format("G{}", 53 + after.work_system));
  if (line.has('G', 90)) lines.emplace_back("G90");
  if (line.has('G', 91)) lines.emplace_back("G91");
}

// A program end (M2, M30). Marlin has no M2, and its M30 deletes a card
// file: what a GRBL controller does there goes instead, in commands Marlin
// runs. It waits for the moves, stops the spindle and the coolant (M5 only
// on a board with a spindle, M9 only when the coolant runs), and puts back
// the plane and work system when they changed, and absolute distances.
// `ending` is the state the rest of the line leaves.
void append_program_end(const gcode::ModalState& ending, const Build& build, std::vector<std::string>& lines) {
  lines.emplace_back("M400");
  if (build.cutter) lines.emplace_back("M5");
  if (ending.flood || ending.mist) lines.emplace_back("M9");
  if (ending.plane != gcode::Plane::XY) lines.emplace_back("G17");
  if (ending.work_system != 1) lines.emplace_back("G54");
  lines.emplace_back("G90");
}

// The Marlin lines of a line of GRBL commands that Marlin can carry out,
// `before` and `after` being the modal state before and after it.
std::vector<std::string> marlin_lines(const LineWords& line, const gcode::ModalState& before,
                                      const gcode::ModalState& after, const Build& build) {
  // The words that the dwell, the offsets and the homing take; the motion
  // takes every other parameter.
  const bool dwell = line.has('G', 4);
  const bool origin = line.has('G', 10);
  const bool non_modal = origin || line.has('G', 28) || line.has('G', 30) || line.has('G', 92);
  const auto parameter = [&](const Word& w) {
    if (is_command(w) || w.letter == 'N' || w.letter == 'S') return false;
    return !((dwell || origin) && w.letter == 'P') && !(origin && w.letter == 'L');
  };
  const auto non_modal_word = [&](const Word& w) { return parameter(w) && w.letter != 'F'; };
  const auto motion_word = [&](const Word& w) { return parameter(w) && (!non_modal || w.letter == 'F'); };
  const bool moves = std::any_of(line.words.begin(), line.words.end(),
                                 [&](const Word& w) { return motion_word(w) && w.letter != 'F'; });

  // A program end resets the modes once the rest of the line has run: the
  // line's own modes are those it would leave without it.
  const bool program_end = line.has('M', 2) || line.has('M', 30);
  gcode::ModalState line_modes = after;
  if (program_end) {
    line_modes = before;
    std::vector<Word> rest;
    std::copy_if(line.words.begin(), line.words.end(), std::back_inserter(rest),
                 [](const Word& w) { return !w.is('M', 2) && !w.is('M', 30); });
    line_modes.apply_words(rest);
  }

  std::vector<std::string> lines;
  append_accessories(line, before, after, build, lines);
  append_dwell(line, build, lines);
  append_modes(line, before, line_modes, lines);
  // The feed of a line without motion: a G1 without axis words moves nothing.
  if (!moves && line.has_letter('F')) {
    lines.push_back(line.command_line("G1", [](const Word& w) { return w.letter == 'F'; }));
  }
  if (origin) {
    std::string set_origin = "G92";
    for (const auto& axis : gcode::axis_words_text(line.words)) set_origin += " " + axis;
    lines.push_back(std::move(set_origin));
  }
  for (const std::uint32_t code : {28u, 30u, 92u}) {
    if (line.has('G', code)) lines.push_back(line.command_line(fmt::format("G{}", code), non_modal_word));
  }
  if (moves) {
    // Axis words under a cancelled or probing mode go as they are.
    const auto [motion, probe_sub_code] = line_motion(line, before);
    std::string command;
    if (line.has('G', 53)) command = after.metric ? "G53 " : "G53 G20 ";
    if (motion != gcode::Motion::Cancel && (motion != gcode::Motion::Probe || probing(line))) {
      command += gcode::motion_code(motion, probe_sub_code);
    }
    lines.push_back(line.command_line(command, motion_word));
  }
  for (const std::uint32_t stop : {0u, 1u}) {
    if (line.has('M', stop)) lines.push_back(fmt::format("M{}", stop));
  }
  if (program_end) append_program_end(line_modes, build, lines);
  if (probing(line)) {
    lines.emplace_back("M400");
    lines.emplace_back("M114");
  }
  return lines;
}

// What one of its Marlin lines changes of the modes, in GRBL's terms: the
// feed line of a GRBL line without motion ("G1 F500") sets the feed alone.
void apply_board_line(gcode::ModalState& modes, std::string_view line) {
  auto words = gcode::parse_words(line);
  if (!words) return;
  if (words->size() == 2 && words->front().is('G', 1) && words->back().letter == 'F') words->erase(words->begin());
  modes.apply_words(*words);
}

}  // namespace

void MarlinBridge::note_mode_change(const gcode::ModalState& before, std::vector<gcode::Word> words) {
  commands_.back().modes_before = before;
  commands_.back().mode_words = std::move(words);
}

void MarlinBridge::take_back_modes(std::uint64_t id) {
  const auto refused = std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.id == id; });
  if (refused == commands_.end() || !refused->modes_before) return;
  gcode::ModalState modes = *refused->modes_before;
  // Its lines not yet answered, the refused one first, never ran.
  const std::size_t ran = refused->lines.size() - std::min(refused->unacknowledged, refused->lines.size());
  for (std::size_t i = 0; i < ran; ++i) apply_board_line(modes, refused->lines[i]);
  // The commands after it were read as if it had run whole.
  for (auto later = std::next(refused); later != commands_.end(); ++later) {
    if (!later->modes_before) continue;
    later->modes_before = modes;
    modes.apply_words(later->mode_words);
  }
  modal_ = modes;
}

void MarlinBridge::gcode_line(std::string_view text) {
  const auto too_long = [&](const std::string& sent) { return sent.size() > kMaxLineBytes; };
  const auto refuse_too_long = [&](const std::string& sent) {
    refuse(i18n::format("ligne trop longue pour Marlin ({})", "line too long for Marlin ({})", sent));
  };
  if (auto refused = marlin_own_refusal(text)) return refuse(std::move(*refused));
  if (auto free = free_text_line(text)) {
    if (too_long(free->line)) return refuse_too_long(free->line);
    queue_command({std::move(free->line)}, Completion::of(Completions::Ack));
    return;
  }
  std::string line = gcode::strip_comments(text);
  if (line.empty()) {
    queue_command({}, Completion::of(Completions::Ack));
    return;
  }
  if (line.find('"') == std::string::npos) line = base::to_ascii_upper(line);
  // Before the words are read: a line GRBL cannot read goes as written,
  // and "G28 X" would home the axis, the hub's work zero left wrong.
  if (names_homing_or_bed_probe(driver::commands::compact(line))) return refuse(homing_or_bed_probe_refusal());
  LineWords words;
  gcode::parse_words(line, words.words);  // an unreadable line has none and goes as written
  words.texts = word_texts(line, words.words);

  const auto first_command = std::find_if(words.words.begin(), words.words.end(), is_command);
  const auto foreign = std::find_if(words.words.begin(), words.words.end(),
                                    [](const Word& w) { return is_command(w) && !grbl_command(w); });
  // Marlin would run its own command alone, whichever comes first: a T
  // after it is its parameter (the extruder of "M109 S200 T0").
  const bool beside_another =
      foreign != words.words.end() &&
      (foreign != first_command || std::any_of(std::next(foreign), words.words.end(),
                                               [](const Word& w) { return w.letter == 'G' || w.letter == 'M'; }));
  if (beside_another) {
    const std::string command = words.texts[static_cast<std::size_t>(foreign - words.words.begin())];
    return refuse(i18n::format("Marlin n'exécute qu'une commande par ligne : envoyez {} sur une ligne à part",
                               "Marlin runs one command per line: send {} on a line of its own", command));
  }
  if (words.words.empty() || foreign != words.words.end()) {
    // A line of Marlin's own (typed at the console) goes as written, its
    // command first, every later word a parameter of it; GRBL's modal
    // state knows nothing of it.
    if (first_command != words.words.begin()) {
      line = words.command_line(words.texts[static_cast<std::size_t>(foreign - words.words.begin())],
                                [&](const Word& w) { return &w != &*foreign && w.letter != 'N'; });
    }
    if (too_long(line)) return refuse_too_long(line);
    queue_command({std::move(line)}, Completion::of(Completions::Ack));
    return;
  }

  gcode::ModalState after = modal_;
  after.apply_words(words.words);
  if (auto text = refusal(words, modal_, after)) return refuse(std::move(*text));
  std::vector<std::string> lines = marlin_lines(words, modal_, after, Build{cutter_ != false, coolant_ != false, board_build().stop_in_turn});
  if (const auto found = std::find_if(lines.begin(), lines.end(), too_long); found != lines.end()) {
    return refuse_too_long(*found);
  }
  const gcode::ModalState before = std::exchange(modal_, after);
  Completion completion = Completion::of(Completions::Ack);
  if (probing(words)) {
    completion = Completion::of(Completions::Probe);
    completion.probe_target = {words.last_value('X'), words.last_value('Y'), words.last_value('Z')};
  }
  queue_command(std::move(lines), std::move(completion));
  note_mode_change(before, std::move(words.words));
}

}  // namespace vemro::bridge
