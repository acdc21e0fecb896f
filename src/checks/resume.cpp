/*
 * Builds the program that picks up a stopped job at a chosen line. The text is replayed line by
 * line into a Tracking, which holds the modes, position and tool length left before the resume
 * point. build_plan checks the heights, finds the point, writes a preamble that brings the machine
 * back to that state, then copies the rest of the program. A refusal comes back as a ResumeRefusal
 * that can explain itself to the operator. The other functions suggest a resume line, work out
 * tool use and rebuild the part already run.
 */
#include "checks/resume.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "checks/job_program.hpp"
#include "checks/preflight_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "gcode/modal_state.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::resume {
namespace {

using gcode::Motion;
using gcode::Word;

// Slack in mm for height comparisons, so that a Z summed up from incremental moves and meant to
// equal the stock top is not taken for a lower one.
constexpr double kTolerance = 1e-6;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  preflight::LineCursor cursor(text);
  for (std::string_view line; cursor.next(line);) lines.push_back(line);
  return lines;
}

// A line holds a command when something other than "%" is left once its
// comments are removed.
bool holds_command(std::string_view stripped) { return !stripped.empty() && stripped != "%"; }

// Matches the sub-code too: a search for G43 does not find G43.1. has_code below ignores it, which
// suits G38.2 to G38.5.
bool has_word(std::span<const Word> words, char32_t letter, uint32_t code, uint32_t sub_code = 0) {
  return std::any_of(words.begin(), words.end(), [&](const Word& w) { return w.is(letter, code, sub_code); });
}

bool has_code(std::span<const Word> words, char32_t letter, uint32_t code) {
  return std::any_of(words.begin(), words.end(), [&](const Word& w) { return w.letter == letter && w.code() == code; });
}

bool has_letter(std::span<const Word> words, std::string_view letters) {
  return std::any_of(words.begin(), words.end(), [&](const Word& w) {
    return letters.find(static_cast<char>(w.letter)) != std::string_view::npos;
  });
}

std::optional<double> first_value(std::span<const Word> words, char32_t letter) {
  for (const Word& w : words) {
    if (w.letter == letter) return w.value;
  }
  return std::nullopt;
}

// What the program has left in the controller before a line.
struct Tracking {
  gcode::ModalState modal;
  // An empty axis means its place cannot be told from the program, which is not the same as zero.
  std::array<std::optional<double>, 3> position;  // mm, work coordinates
  std::optional<double> tool_length;              // mm
  bool g92_seen = false;
  std::optional<double> highest_rapid_z;  // mm

  bool position_known() const { return position[0] && position[1] && position[2]; }
};

// Takes the state from before a line to after it. The early returns keep axis words that are not a
// target in work coordinates out of the loop at the end.
void apply_line(Tracking& state, std::span<const Word> words) {
  // Modes first: a G20 or G91 counts for the axis words on its own line.
  state.modal.apply_words(words);
  const double factor = state.modal.metric ? 1.0 : 25.4;
  // Z is a tool length here, not a move; a G43.1 without Z clears the length.
  if (has_word(words, 'G', 43, 1)) {
    const auto z = first_value(words, 'Z');
    state.tool_length = z ? std::optional<double>(*z * factor) : std::nullopt;
    return;
  }
  if (has_word(words, 'G', 49)) state.tool_length.reset();
  if (has_word(words, 'G', 92)) {
    state.g92_seen = true;
    return;
  }
  if (has_word(words, 'G', 10)) return;
  // These moves end at a stored position or where the probe touches, which the text does not tell,
  // so all three axes become unknown.
  if (has_word(words, 'G', 28) || has_word(words, 'G', 30) || has_code(words, 'G', 38)) {
    state.position = {};
    return;
  }
  const bool machine_coordinates = has_word(words, 'G', 53);
  constexpr std::array<char32_t, 3> kAxes = {'X', 'Y', 'Z'};
  for (size_t axis = 0; axis < 3; ++axis) {
    const auto value = first_value(words, kAxes[axis]);
    if (!value) continue;
    auto& known = state.position[axis];
    // The work offset is not tracked, so a machine coordinate cannot be turned into a work one;
    // axes the line does not name keep their value.
    if (machine_coordinates) {
      known.reset();
    } else if (state.modal.absolute) {
      // An absolute target makes an axis known, while an incremental one can only add to a known
      // axis: from X at 10 mm, G20 G91 X1 gives 35.4 mm.
      known = *value * factor;
    } else if (known) {
      *known += *value * factor;
    }
  }
}

// Call it after apply_line, as it reads the motion and the Z that the line leaves. The height
// feeds a warning when the safe height is lower.
void note_rapid_height(Tracking& state, std::span<const Word> words) {
  if (state.modal.motion == Motion::G0 && first_value(words, 'Z') && state.position[2]) {
    state.highest_rapid_z = std::max(state.highest_rapid_z.value_or(*state.position[2]), *state.position[2]);
  }
}

bool has_axis_word(std::span<const Word> words) { return has_letter(words, "XYZ"); }

// Moves forward from `from` (0-based) until X, Y and Z are known, without
// skipping anything that cuts, stops or changes offsets. Gives the 0-based
// index of the line after the one that made the position known.
std::optional<size_t> search_forward(const std::vector<std::string_view>& lines, size_t from, Tracking& state,
                                     double material_top) {
  std::string buffer;
  std::vector<Word> words;
  for (size_t k = from; k < lines.size(); ++k) {
    const std::string_view stripped = gcode::strip_comments(lines[k], buffer);
    if (!holds_command(stripped) || stripped.front() == '$') continue;
    if (!gcode::parse_words(stripped, words)) return std::nullopt;
    // A changed offset would give the positions gathered so far another meaning, so the search
    // ends here.
    if (has_code(words, 'G', 10) || has_code(words, 'G', 92)) return std::nullopt;
    if (has_word(words, 'M', 0) || has_word(words, 'M', 1) || has_word(words, 'M', 6)) return std::nullopt;
    Tracking next = state;
    apply_line(next, words);
    // The axis words of these lines are no cutting target in work coordinates, so the height test
    // below does not apply to them.
    const bool passes_by =
        has_word(words, 'G', 28) || has_word(words, 'G', 30) || has_word(words, 'G', 53) || has_word(words, 'G', 43, 1);
    if (has_axis_word(words) && !passes_by) {
      const Motion motion = next.modal.motion;
      const bool cuts = motion == Motion::G1 || motion == Motion::G2 || motion == Motion::G3;
      // A cut is passed over only if its end is known to be no lower than the stock top: with the
      // top at 0, a G1 ending at Z0 passes, one ending at Z-0.5 ends the search.
      if (cuts && (!next.position[2] || *next.position[2] < material_top - kTolerance)) return std::nullopt;
    }
    note_rapid_height(next, words);
    state = next;
    if (state.position_known()) return k + 1;
  }
  return std::nullopt;
}

std::string comment_line(uint32_t line) {
  return fmt::format("({})", i18n::format("Reprise du job à la ligne {}", "Job resumed at line {}", line));
}

void append(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

// Needs a state with X, Y and Z known, which find_resume_point ensures. The order keeps the tool
// clear of the stock: raise, travel, start the spindle and coolant, then go down.
std::string preamble(const Tracking& state, const ResumeRequest& request, uint32_t line) {
  using gcode::format_number;
  const gcode::ModalState& modal = state.modal;
  const double x = *state.position[0];
  const double y = *state.position[1];
  const double z = *state.position[2];
  // Work system 1 gives G54 and 6 gives G59; other values are held to that range.
  const int work = 53 + std::clamp<int>(modal.work_system, 1, 6);
  std::string out;
  append(out, comment_line(line));
  append(out, fmt::format("G{} G21 G90 G94 G{}", static_cast<int>(modal.plane), work));
  // Each line of ours that carries a length selects millimetres itself, as
  // every line the hub makes up does; the program's own units come back
  // with its modal line at the end.
  if (state.tool_length) append(out, fmt::format("G21 G43.1 Z{}", format_number(*state.tool_length)));
  // A point above the safe height is approached at its own height: with a safe height of 5, Z-2 is
  // approached at 5 and Z12 at 12, the latter without a plunge.
  const double height = std::max(request.safe_z, z);
  append(out, fmt::format("G21 G0 Z{}", format_number(height)));
  append(out, fmt::format("G21 G0 X{} Y{}", format_number(x), format_number(y)));
  // The spindle starts once the tool stands over the point; the dwell gives it time to reach its
  // speed before the plunge.
  if (modal.spindle != 0) {
    append(out, fmt::format("{} S{}", modal.spindle == 1 ? "M3" : "M4", format_number(modal.spindle_speed)));
    if (request.spindle_delay > 0.0) append(out, fmt::format("G4 P{}", format_number(request.spindle_delay)));
  }
  if (modal.mist) append(out, "M7");
  if (modal.flood) append(out, "M8");
  if (height > z + 1e-9) {
    append(out, fmt::format("G21 G1 Z{} F{}", format_number(z), format_number(request.plunge_feed)));
  }
  // Last, since the lines above have set millimetres, absolute distances and a feed of their own.
  append(out, modal.preamble());
  return out;
}

// The program from the resume line on. The first line that moves by the
// program's modal motion gets that motion written in front of it: the
// preamble's own moves changed the controller's mode.
void append_rest(std::string& out, const std::vector<std::string_view>& lines, size_t from, const Tracking& state,
                 uint64_t& remaining) {
  const Motion remembered = state.modal.motion;
  // After a G80 there is no motion to give back, so the lines are copied as they are.
  bool remembering = remembered != Motion::Cancel;
  const uint8_t probe_sub_code = state.modal.probe_sub_code;
  std::string buffer;
  std::vector<Word> words;
  for (size_t k = from; k < lines.size(); ++k) {
    const std::string_view trimmed = i18n::trim(lines[k]);
    const std::string_view stripped = gcode::strip_comments(lines[k], buffer);
    if (!holds_command(stripped)) {
      // Blank lines and "%" are dropped; a line holding a comment alone is kept but not counted as
      // remaining.
      if (!trimmed.empty() && trimmed != "%") append(out, trimmed);
      continue;
    }
    ++remaining;
    if (stripped.front() == '$' || !gcode::parse_words(stripped, words) || !remembering) {
      append(out, trimmed);
      continue;
    }
    // The program sets a motion itself here, so the remembered one no longer matters.
    const bool names_motion = has_word(words, 'G', 0) || has_word(words, 'G', 1) || has_word(words, 'G', 2) ||
                              has_word(words, 'G', 3) || has_code(words, 'G', 38) || has_word(words, 'G', 80);
    if (names_motion) {
      remembering = false;
      append(out, trimmed);
      continue;
    }
    // A full circle may name no axis, just its centre, so I, J, K and R also mark a move after G2
    // or G3.
    const bool arc = remembered == Motion::G2 || remembered == Motion::G3;
    if (!has_axis_word(words) && !(arc && has_letter(words, "IJKR"))) {
      append(out, trimmed);
      continue;
    }
    // The axis words belong to these codes, so the motion is kept for a later line.
    const bool other_use = has_word(words, 'G', 10) || has_word(words, 'G', 28) || has_word(words, 'G', 30) ||
                           has_word(words, 'G', 53) || has_word(words, 'G', 92) || has_word(words, 'G', 43, 1);
    if (other_use) {
      append(out, trimmed);
      continue;
    }
    // After G1, the line "X10 Y5" becomes "G1 X10 Y5". Once is enough, because the controller then
    // holds the motion for the lines that follow.
    out += gcode::motion_code(remembered, probe_sub_code);
    out += ' ';
    append(out, trimmed);
    remembering = false;
  }
}

// Mends the feed and the delay, which have workable defaults: a plunge feed of NaN becomes 300,
// one of 0.2 becomes 1. The heights are left alone, for build_plan to refuse.
ResumeRequest sanitized(ResumeRequest request) {
  if (!std::isfinite(request.plunge_feed)) {
    request.plunge_feed = 300.0;
  } else if (request.plunge_feed < 1.0) {
    request.plunge_feed = 1.0;
  }
  if (!std::isfinite(request.spindle_delay) || request.spindle_delay < 0.0) request.spindle_delay = 0.0;
  return request;
}

}  // namespace

// Which fields count depends on the kind: the axis for PositionUnknown, the line for
// UnreadableLine, both heights for SafeHeightTooLow.
std::string ResumeRefusal::text() const {
  using gcode::format_number;
  switch (kind) {
    case Kind::NothingToResume:
      return i18n::text_string("Rien à reprendre : la ligne demandée est après la fin du programme.",
                               "Nothing to resume: the requested line is past the end of the program.");
    case Kind::PositionUnknown:
      return i18n::format(
          "Position {} inconnue au point de reprise (début du job, retour G28/G30 ou coordonnées machine G53) : "
          "reprenez plus tôt, ou relancez le job depuis le début.",
          "{} position unknown at the resume point (start of the job, G28/G30 return or G53 machine "
          "coordinates): resume earlier, or start the job again from the beginning.",
          axis);
    case Kind::InverseTime:
      return i18n::text_string(
          "Avance en inverse du temps (G93) au point de reprise : reprise impossible à cet endroit.",
          "Inverse time feed (G93) at the resume point: cannot resume here.");
    case Kind::UnreadableLine:
      return i18n::format("Ligne {} illisible : reprise impossible.", "Line {} is unreadable: cannot resume.", line);
    case Kind::SafeHeightTooLow:
      return i18n::format(
          "Hauteur de sécurité trop basse ({} mm) : elle doit dépasser le dessus du brut ({} mm) d'au moins 1 mm, "
          "sinon le déplacement rapide vers le point de reprise traverserait la matière ou les brides.",
          "Safe height too low ({} mm): it must be at least 1 mm above the stock top ({} mm), otherwise the "
          "rapid move to the resume point would go through the material or the clamps.",
          format_number(safe_z), format_number(material_top));
  }
  return {};
}

namespace {

// Where a resume starts and the program's state there.
struct ResumePoint {
  size_t line = 0;  // 0-based
  Tracking state;
  bool moved_forward = false;  // past the requested line, to a known position
};

// Replays the program up to the requested line (1-based) and finds where
// the resume starts: the requested line, or at the start of the pass the
// latest line before it with the tool above the stock; moved forward when
// the position is not known there yet.
std::expected<ResumePoint, ResumeRefusal> find_resume_point(const std::vector<std::string_view>& lines,
                                                            size_t requested, bool pass_start, double top) {
  using Kind = ResumeRefusal::Kind;
  Tracking state;
  Tracking before_requested;
  std::optional<std::pair<size_t, Tracking>> pass;
  std::string buffer;
  std::vector<Word> words;
  // The callers have checked with command_from that the requested line exists, which keeps the
  // index in range. That line is replayed too, so it is refused if it does not read.
  for (size_t k = 0; k < requested; ++k) {
    if (state.position[2] && *state.position[2] >= top - kTolerance) pass.emplace(k, state);
    if (k + 1 == requested) before_requested = state;
    const std::string_view stripped = gcode::strip_comments(lines[k], buffer);
    if (!holds_command(stripped) || stripped.front() == '$') continue;
    if (!gcode::parse_words(stripped, words)) return std::unexpected(ResumeRefusal{Kind::UnreadableLine, 'X', k + 1});
    apply_line(state, words);
    note_rapid_height(state, words);
  }

  ResumePoint point{requested - 1, before_requested, false};
  if (pass_start && pass) std::tie(point.line, point.state) = *pass;
  if (!point.state.position_known()) {
    // Searched on a copy: after a failed search the refusal below still names an axis unknown at
    // the original point.
    Tracking searched = point.state;
    if (auto found = search_forward(lines, point.line, searched, top)) {
      point = ResumePoint{*found, searched, true};
    }
  }
  // Tested after the search, which may have passed a change of feed mode.
  if (point.state.modal.inverse_time) return std::unexpected(ResumeRefusal{Kind::InverseTime});
  // Past this loop the three values can be read without a check, as build_plan and preamble do.
  for (size_t axis = 0; axis < 3; ++axis) {
    if (!point.state.position[axis]) return std::unexpected(ResumeRefusal{Kind::PositionUnknown, "XYZ"[axis]});
  }
  return point;
}

// A line from `line` (1-based) on holds a command.
bool command_from(const std::vector<std::string_view>& lines, size_t line) {
  // The line must be at least 1, or the unsigned index wraps round; a line past the end gives
  // false.
  std::string buffer;
  for (size_t k = line - 1; k < lines.size(); ++k) {
    if (holds_command(gcode::strip_comments(lines[k], buffer))) return true;
  }
  return false;
}

// What the operator should check before the resume.
std::vector<std::string> plan_warnings(const ResumePoint& point, const ResumePlan& plan, const ResumeRequest& request) {
  const Tracking& state = point.state;
  std::vector<std::string> warnings;
  if (point.moved_forward) {
    warnings.push_back(i18n::format(
        "Point de reprise avancé à la ligne {}, premier endroit où la position est connue (arrêt au début du "
        "job) : les lignes d'avant ne coupent rien ; les modes, la broche et l'arrosage du programme sont "
        "rétablis.",
        "Resume point moved forward to line {}, the first place where the position is known (stop at the start "
        "of the job): the lines before it cut nothing; the program's modes, spindle and coolant are restored.",
        plan.line));
  }
  if (state.modal.tool) {
    warnings.push_back(i18n::format("Vérifiez que l'outil T{} est monté et que le zéro Z est juste avant de reprendre.",
                                    "Check that tool T{} is mounted and the Z zero is right before resuming.",
                                    *state.modal.tool));
  }
  if (state.g92_seen) {
    warnings.emplace_back(
        i18n::text("Le programme utilise un décalage G92 : vérifiez le zéro pièce avant de reprendre.",
                   "The program uses a G92 offset: check the work zero before resuming."));
  }
  if (plan.position[2] < request.material_top - kTolerance) {
    warnings.emplace_back(
        i18n::text("Reprise dans la matière : l'outil redescend à l'avance de plongée jusqu'au point de reprise.",
                   "Resuming inside the material: the tool goes down at the plunge rate to the resume point."));
  }
  // Rapids before the resume point are compared: if the program travelled at Z20 and the safe
  // height is 5, the operator is told.
  if (state.highest_rapid_z && request.safe_z < *state.highest_rapid_z - kTolerance) {
    warnings.push_back(i18n::format(
        "Hauteur de sécurité ({} mm) sous celle des déplacements rapides du programme ({} mm) : vérifiez "
        "qu'aucune bride ne gêne le trajet vers le point de reprise.",
        "Safe height ({} mm) is below the program's rapid moves ({} mm): check that no clamp is in the way to "
        "the resume point.",
        gcode::format_number(request.safe_z), gcode::format_number(*state.highest_rapid_z)));
  }
  return warnings;
}

}  // namespace

std::expected<ResumePlan, ResumeRefusal> build_plan(std::string_view gcode, const ResumeRequest& raw_request) {
  using Kind = ResumeRefusal::Kind;
  const ResumeRequest request = sanitized(raw_request);
  const double top = request.material_top;
  // Heights that are not finite are tested apart, since NaN fails a less-than test and would slip
  // through. With the top at 2 the safe height must be 3; the 1e-9 forgives rounding.
  if (!std::isfinite(request.safe_z) || !std::isfinite(top) || request.safe_z < top + 1.0 - 1e-9) {
    return std::unexpected(ResumeRefusal{Kind::SafeHeightTooLow, 'X', 0, request.safe_z, top});
  }

  const std::vector<std::string_view> lines = split_lines(gcode);
  const size_t requested = std::max<uint32_t>(request.line, 1);  // 1-based
  if (!command_from(lines, requested)) return std::unexpected(ResumeRefusal{Kind::NothingToResume});

  const auto point = find_resume_point(lines, requested, request.pass_start, top);
  if (!point) return std::unexpected(point.error());
  const Tracking& state = point->state;
  ResumePlan plan;
  plan.line = static_cast<uint32_t>(point->line + 1);
  plan.position = {*state.position[0], *state.position[1], *state.position[2]};
  // Reads the line and position set just above, so it comes after them.
  plan.warnings = plan_warnings(*point, plan, request);
  plan.gcode = preamble(state, request, plan.line);
  append_rest(plan.gcode, lines, point->line, state, plan.remaining);
  return plan;
}

// Goes back margin lines from the last acknowledged one, though not behind a stop already reached.
// With 100 acknowledged and a margin of 10, 90 lines are kept; a stop at index 94 raises that to
// 95. The answer is the source line after the last kept one, or 1 when nothing is kept or the job
// does not load.
uint32_t suggest_line(std::string_view gcode, uint64_t acked, bool tool_changes, bool optional_stops, uint64_t margin) {
  const auto job = machine::JobProgram::load(gcode, tool_changes, optional_stops);
  if (!job) return 1;
  const uint64_t done = std::min<uint64_t>(acked, job->line_count());
  uint64_t keep = done > margin ? done - margin : 0;
  // A pause that was reached is a safe place: everything before it ran.
  for (const auto& [index, stop] : job->stops()) {
    if (uint64_t{index} + 1 <= done) keep = std::max<uint64_t>(keep, uint64_t{index} + 1);
  }
  if (keep == 0) return 1;
  return job->source_line(static_cast<size_t>(keep - 1)) + 1;
}

// The line itself if a plan could start there, perhaps after moving forward; otherwise the latest
// earlier line that qualifies, or none.
std::optional<uint32_t> resumable_line(std::string_view gcode, uint32_t line) {
  const std::vector<std::string_view> lines = split_lines(gcode);
  const size_t wanted = std::max<uint32_t>(line, 1);
  // No stock top lets the forward search pass a cut that this one refuses.
  constexpr double kAnyTop = std::numeric_limits<double>::infinity();
  if (command_from(lines, wanted) && find_resume_point(lines, wanted, false, kAnyTop))
    return static_cast<uint32_t>(wanted);
  // One replay finds the latest earlier line that a plan takes as it is:
  // the position known before it, no inverse time feed, and a command on
  // it; the replay ends at a line that does not read.
  std::optional<uint32_t> latest;
  Tracking state;
  std::string buffer;
  std::vector<Word> words;
  for (size_t k = 0; k + 1 < wanted && k < lines.size(); ++k) {
    const std::string_view stripped = gcode::strip_comments(lines[k], buffer);
    if (!holds_command(stripped)) continue;
    // Noted before the line is applied, as a plan starts with the state in front of its line.
    if (state.position_known() && !state.modal.inverse_time) latest = static_cast<uint32_t>(k + 1);
    if (stripped.front() == '$') continue;
    if (!gcode::parse_words(stripped, words)) break;
    apply_line(state, words);
  }
  return latest;
}

// For each tool, in the order given, the share of its job lines that lie at or after the resume
// line.
std::vector<double> tool_shares_from(std::string_view gcode, uint32_t resume_line, std::span<const uint32_t> tools) {
  const auto job = machine::JobProgram::load(gcode, true, true);
  // A job that does not load cannot be told apart: all of it counts again.
  if (!job) return std::vector<double>(tools.size(), 1.0);
  struct Lines {
    uint64_t all = 0;
    uint64_t again = 0;  // from the resume line on
  };
  Lines at_start;
  Lines unknown;  // after a change that names no tool
  std::map<uint32_t, Lines> mounted;
  // Points at the count of the tool now mounted; entries of a std::map stay in place when others
  // are added, so the pointer stays valid.
  Lines* current = &at_start;
  for (size_t i = 0; i < job->line_count(); ++i) {
    // Stops are not counted as work. A pause keeps the current tool; a change switches to the
    // named one, and a tool that comes back goes on with its old count.
    if (const machine::JobStop* stop = job->stop_at(i)) {
      if (stop->kind == machine::JobStop::ToolChange) current = stop->tool ? &mounted[*stop->tool] : &unknown;
      continue;
    }
    ++current->all;
    if (job->source_line(i) >= resume_line) ++current->again;
  }
  std::vector<double> shares;
  shares.reserve(tools.size());
  for (const uint32_t tool : tools) {
    const auto found = mounted.find(tool);
    // A tool that no change mounts is taken to be the one in place from the start.
    const Lines& lines = found != mounted.end() ? found->second : at_start;
    // 200 lines of which 50 run again give 0.25; a tool without lines gives 0 instead of a
    // division by zero.
    shares.push_back(lines.all == 0 ? 0.0 : static_cast<double>(lines.again) / static_cast<double>(lines.all));
  }
  return shares;
}

std::string executed_text(std::string_view gcode, uint32_t resume_line, uint32_t suggested_line) {
  const uint32_t resume = std::max<uint32_t>(resume_line, 1);
  const uint32_t copied_before = std::min(resume, std::max<uint32_t>(suggested_line, 1));
  std::string out;
  std::string buffer;
  std::vector<Word> words;
  preflight::LineCursor cursor(gcode);
  uint32_t number = 0;
  for (std::string_view line; cursor.next(line) && ++number < resume;) {
    if (number < copied_before) {
      append(out, line);
      continue;
    }
    if (!gcode::parse_words(gcode::strip_comments(line, buffer), words)) continue;
    std::string reduced;
    for (const Word& w : words) {
      // "T2 M6 G0 X5" becomes "G0 X5"; a line of M6 alone leaves nothing and is dropped.
      if (w.letter == 'T' || w.is('M', 0) || w.is('M', 1) || w.is('M', 6)) continue;
      if (!reduced.empty()) reduced += ' ';
      reduced += w.text();
    }
    if (!reduced.empty()) append(out, reduced);
  }
  return out;
}

// True for G10 L2 or L20 with a Z word, so an offset change in X and Y alone does not count.
bool line_sets_work_offset(std::string_view line) {
  const auto words = gcode::parse_words(gcode::strip_comments(line));
  if (!words || !has_word(*words, 'G', 10) || !first_value(*words, 'Z')) return false;
  return std::any_of(words->begin(), words->end(),
                     [](const Word& w) { return w.letter == 'L' && (w.value == 2.0 || w.value == 20.0); });
}

// With both G20 and G21 on a line the last one wins; a line that does not read counts as
// Unchanged.
LineUnits line_units(std::string_view line) {
  const auto words = gcode::parse_words(gcode::strip_comments(line));
  LineUnits units = LineUnits::Unchanged;
  if (!words) return units;
  for (const Word& w : *words) {
    if (w.is('G', 21)) units = LineUnits::Millimetres;
    if (w.is('G', 20)) units = LineUnits::Inches;
  }
  return units;
}

}  // namespace vemro::resume
