// Feeding a keep-out check: the line screen, the refusals, the test of each
// move against the zones, and the closing into a verdict.
#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "checks/cleared_material.hpp"
#include "checks/keepout_check.hpp"
#include "gcode/gcode_text.hpp"
#include "i18n/number_text.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::keepout {
namespace {

using gcode::Motion;
using gcode::Word;
using machine::Axes;

std::string number(double value) { return i18n::format_trimmed(value, 2); }

// Says which G codes the check understands; a code not listed makes screen_line refuse the line.
// `sub` is the part after the point, 0 for a plain code: G38.2 passes as code 38 with sub 2, while
// a plain G38 does not. G43 and a plain G49 never get here, as screen_line handles them first.
bool g_accepted(uint32_t code, uint32_t sub) {
  if (sub == 0) {
    if (code <= 4 || (code >= 17 && code <= 21) || (code >= 53 && code <= 59) || (code >= 80 && code <= 89))
      return true;
    switch (code) {
      case 10:
      case 40:
      case 61:
      case 64:
      case 73:
      case 76:
      case 90:
      case 93:
      case 94: return true;
      default: break;
    }
  }
  // The plain forms of these four reach this test too, since the switch above does not list them.
  // G28 and G28.1 pass, G28.2 does not.
  if (sub <= 1 && (code == 28 || code == 30 || code == 91 || code == 92)) return true;
  return code == 38 && sub >= 2 && sub <= 5;
}

// The same for M codes, none of which is accepted with a sub code. M5 passes; M98, a subprogram
// call, is refused because the check cannot follow where it leads.
bool m_accepted(uint32_t code, uint32_t sub) {
  if (sub != 0) return false;
  if (code <= 9 || code == 30 || (code >= 48 && code <= 53) || code == 56 || (code >= 62 && code <= 68) ||
      (code >= 70 && code <= 73)) {
    return true;
  }
  switch (code) {
    case 117:
    case 226:
    case 291:
    case 292:
    case 400:
    case 410: return true;
    default: return false;
  }
}

profiles::Point3 point3(const Axes& p) { return {p[0], p[1], p[2]}; }

// Polygons from this many points get a distance bound once they have had
// this many exact tests: short texts and jogs never pay for building one.
constexpr size_t kBoundPoints = 64;
constexpr uint32_t kBoundAfterTests = 64;

// The contact of a straight piece of a move with a zone.
profiles::ZoneContact contact_with(ActiveZone& zone, const Axes& a, const Axes& b, double clearance,
                                   std::optional<double> top) {
  // The bound looks at XY only, so its proof holds at whatever height the move runs. A false
  // answer proves nothing and leads on to the exact test.
  if (zone.bound && zone.bound->certainly_clear(zone.shape, {a[0], a[1]}, {b[0], b[1]}, clearance)) return {};
  // Tests are counted only while there is no bound. The 64th one builds it for a large enough
  // polygon and still runs the exact test below; the bound is first asked on the next call. Other
  // shapes never get one.
  if (!zone.bound && ++zone.exact_tests >= kBoundAfterTests) {
    const auto* polygon = zone.shape.shape.as<profiles::ZoneShape::Polygon>();
    if (polygon != nullptr && polygon->points.size() >= kBoundPoints) {
      zone.bound = std::make_shared<ZoneDistanceBound>(zone.shape);
    }
  }
  return KeepOutZone::segment_contact(zone.shape, point3(a), point3(b), clearance, top);
}

// The points a move passes through: its two ends (kept in `line`, as
// nearly every move of a job is straight: no allocation), or points along
// its arc (kept in `arc_points`).
std::span<const Axes> move_path(const KeepOutMove& move, std::array<Axes, 2>& line, std::vector<Axes>& arc_points) {
  // X and Y of both ends must be known, which check_move makes sure of before the call. A missing
  // Z becomes 0: meaning_of then gives no fly-over height to compare it with, and report_contact
  // prints "?" for it.
  const auto& start = move.start;
  const auto& end = move.end;
  line = {Axes{*start[0], *start[1], start[2].value_or(0.0)}, Axes{*end[0], *end[1], end[2].value_or(0.0)}};
  // The returned span points into the caller's `line` or `arc_points`, so both must live as long
  // as the path is in use.
  if (!move.arc) return line;
  const auto& arc = *move.arc;
  arc_points = preflight::arc_points(line[0], line[1], arc.first_axis, arc.second_axis, arc.centre_first,
                                     arc.centre_second, arc.clockwise);
  return arc_points;
}

// The XY box around a path.
struct PathBox {
  double min_x = 0;
  double max_x = 0;
  double min_y = 0;
  double max_y = 0;
};

PathBox box_of(std::span<const Axes> path) {
  // The path must hold at least one point. Its first point seeds the box, as starting from zeros
  // would stretch the box to the machine origin.
  PathBox box{path[0][0], path[0][0], path[0][1], path[0][1]};
  for (const Axes& p : path) {
    box.min_x = std::min(box.min_x, p[0]);
    box.max_x = std::max(box.max_x, p[0]);
    box.min_y = std::min(box.min_y, p[1]);
    box.max_y = std::max(box.max_y, p[1]);
  }
  return box;
}

// What a path that reaches a zone means: a violation, or a doubt because
// the zone's top or the tool tip's height cannot be placed. `top` is the
// fly-over height the path is tested against, none when nothing may pass.
enum class ContactMeaning : uint8_t { Violation, Unconfirmed, TipUnknown };

// The caller must pass `top` empty, because it is written in one case only: a confirmed height
// with a known tip. In the other cases it stays empty and nothing may pass over the zone.
ContactMeaning meaning_of(const ActiveZone& zone, bool tip_known, std::optional<double>& top) {
  switch (zone.height) {
    case ZoneHeight::None: return ContactMeaning::Violation;
    case ZoneHeight::Unconfirmed: return ContactMeaning::Unconfirmed;
    case ZoneHeight::Confirmed:
      if (!tip_known) return ContactMeaning::TipUnknown;
      top = zone.fly_height;
      return ContactMeaning::Violation;
  }
  return ContactMeaning::Violation;
}

// The first point at which the path comes within `clearance` of the zone.
std::optional<Axes> first_contact(ActiveZone& zone, std::span<const Axes> path, double clearance,
                                  std::optional<double> top) {
  // The pieces are taken in order of travel, so the first hit is the earliest on the path; five
  // points make four pieces. Writing the condition as k + 1 < size avoids the wrap of size - 1 on
  // an empty path.
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    const auto hit = contact_with(zone, path[k], path[k + 1], clearance, top);
    if (!hit.hit) continue;
    const Axes& p = path[k];
    const Axes& q = path[k + 1];
    // `t` runs from 0 to 1 along the piece: from X 10 to X 30 with t = 0.25, the contact is at X
    // 15.
    return Axes{p[0] + hit.t * (q[0] - p[0]), p[1] + hit.t * (q[1] - p[1]), p[2] + hit.t * (q[2] - p[2])};
  }
  return std::nullopt;
}

// The move a contact is reported for.
struct ContactMove {
  // Empty for a manual move, which has no line in a text; `line` below is filled in either way and
  // serves for the label.
  std::optional<uint64_t> stored_line;
  uint64_t line = 0;
  std::string_view motion_word;  // "G1"
  double radius = 0.0;           // of the tool, mm
  bool z_known = false;
};

// Records a contact as a violation or a doubt, with its message.
void report_contact(KeepOutJobCheck& check, const ActiveZone& zone, ContactMeaning meaning, const Axes& contact,
                    const ContactMove& move) {
  const Axes& reference = check.reference;
  // The contact is in machine coordinates, while the reader works from the work zero: machine X
  // -290 with a reference of -300 is shown as X 10. Without a usable reference, the machine
  // position is shown instead.
  const Axes work{contact[0] - reference[0], contact[1] - reference[1], contact[2] - reference[2]};
  const Axes& shown = check.reference_usable ? work : contact;
  const std::string point =
      fmt::format("X{} Y{} Z{}", number(shown[0]), number(shown[1]), move.z_known ? number(shown[2]) : "?");
  const std::string_view kind = zone_kind_word(zone.kind);
  const std::string where = check.line_label(move.line);
  const std::string_view motion_word = move.motion_word;
  switch (meaning) {
    case ContactMeaning::Violation: {
      // Of the zones that give a violation, those with a top have a confirmed height, so the first
      // text can quote it in work Z: a top of 20 and a margin of 2 ask for more than Z 22.
      std::string message =
          zone.top ? i18n::format(
                         "Zone interdite « {} » ({}) : {}, {} passe en {}, sous sa hauteur de survol (Z {} mm + {} "
                         "mm de marge). Corrigez : passez au-dessus de Z {} mm, déplacez la pièce ou la zone, ou "
                         "coupez la zone si elle n'existe plus.",
                         "No-go zone “{}” ({}): {}, {} passes at {}, below its fly-over height (Z {} mm + {} mm "
                         "margin). To fix: pass above Z {} mm, move the part or the zone, or turn the zone off if "
                         "it is no longer there.",
                         zone.label, kind, where, motion_word, point, number(*zone.top), number(zone.margin),
                         number(*zone.top + zone.margin))
                   : i18n::format(
                         "Zone interdite « {} » ({}) : {}, {} entre dans la zone en {} (rayon d'outil {} mm + "
                         "marge {} mm) ; elle n'a pas de hauteur de survol. Corrigez : contournez-la, déplacez la "
                         "pièce ou la zone, donnez-lui une hauteur, ou coupez-la si elle n'existe plus.",
                         "No-go zone “{}” ({}): {}, {} enters the zone at {} (tool radius {} mm + margin {} mm); it "
                         "has no fly-over height. To fix: go around it, move the part or the zone, give it a "
                         "height, or turn it off if it is no longer there.",
                         zone.label, kind, where, motion_word, point, number(move.radius), number(zone.margin));
      // Both positions are kept along with reference_usable, since `work` means nothing when the
      // reference cannot be trusted.
      check.violations.push_back(KeepOutViolation{move.stored_line, check.reference_usable, work, zone.top, zone.label,
                                                  std::move(message), check.operation, contact, zone.kind});
      return;
    }
    case ContactMeaning::Unconfirmed:
      // Appended directly and not through add_doubt_once, because each zone needs its own message
      // even when another doubt of this kind exists. The zone's `reported` flag prevents repeats.
      check.doubts.push_back(KeepOutDoubt{
          move.stored_line,
          i18n::format("Zone « {} » ({}) non vérifiable : {}, {} passe en {}, et sa hauteur de {} mm n'est pas "
                       "confirmée pour le zéro Z actuel. Aucun survol n'est admis : confirmez la hauteur dans la "
                       "zone, contournez-la, ou coupez-la.",
                       "Zone “{}” ({}) cannot be checked: {}, {} passes at {}, and its height of {} mm is not "
                       "confirmed for the current Z zero. No flying over is allowed: confirm the height in the zone, "
                       "go around it, or turn it off.",
                       zone.label, kind, where, motion_word, point, zone.top ? number(*zone.top) : std::string()),
          DoubtKind::HeightUnconfirmed});
      return;
    case ContactMeaning::TipUnknown:
      // The kind depends on why the height is missing: no Z at all gives PositionUnknown, while a
      // known Z that no longer tells where the tip is gives TipUnknown.
      check.doubts.push_back(KeepOutDoubt{
          move.stored_line,
          i18n::format("Zone « {} » ({}) non vérifiable : {}, {} passe au-dessus d'elle et la hauteur de la pointe "
                       "n'est pas connue (G53 après un changement d'outil, ou Z inconnu). Passez par un Z pièce, "
                       "contournez la zone, ou coupez-la.",
                       "Zone “{}” ({}) cannot be checked: {}, {} passes over it and the height of the tool tip is "
                       "unknown (G53 after a tool change, or unknown Z). Go through a work Z, go around the zone, or "
                       "turn it off.",
                       zone.label, kind, where, motion_word),
          move.z_known ? DoubtKind::TipUnknown : DoubtKind::PositionUnknown});
      return;
  }
}

}  // namespace

// The operation is the last one noted, so the label is right only for the line being fed, not for
// an earlier one looked up afterwards.
std::string KeepOutJobCheck::line_label(std::optional<uint64_t> line) const {
  if (manual) return i18n::text_string("déplacement manuel", "manual move");
  if (!line) return i18n::text_string("programme", "program");
  if (operation) return i18n::format("ligne {} ({})", "line {} ({})", *line, *operation);
  return i18n::format("ligne {}", "line {}", *line);
}

// Only a first comment that starts with one of the two spellings changes the name; after any other
// line the last operation stands. It runs before screen_line so that a refusal of the same line
// already carries the new name.
void KeepOutJobCheck::note_operation(std::string_view raw_line) {
  const auto comment = gcode::first_comment(raw_line);
  if (!comment || !(comment->starts_with("Operation") || comment->starts_with("Opération"))) return;
  std::string_view name = *comment;
  // Cuts at the first " - ": "Operation 2 - Pocket - 6 mm" becomes "Operation 2".
  if (const size_t dash = name.find(" - "); dash != std::string_view::npos) name = name.substr(0, dash);
  operation = std::string(i18n::trim(name));
}

// Gathers flags over the whole line before judging it, because some refusals depend on two words
// that may come in either order. It also updates the tool and tool length state that check_move
// reads, so it must run before the moves of the same line.
void KeepOutJobCheck::screen_line(uint64_t line, std::string_view text, std::span<const Word> words) {
  bool refused = false;
  bool has_g43 = false;
  bool has_h = false;
  bool has_p = false;
  bool sets_offset = false;  // G10 or G92
  bool moves = false;        // G0 to G3, or any G38
  bool arc = false;
  bool stop = false;
  const Word* last_tool = nullptr;
  for (const Word& w : words) {
    switch (w.letter) {
      case 'A':
      case 'B':
      case 'C':
      case 'O':
      case 'U':
      case 'V':
      // The check follows X, Y and Z only, so a word for another axis means motion it cannot
      // place.
      case 'W': refused = true; break;
      case 'G': {
        const uint32_t code = w.code();
        const uint32_t sub = w.sub_code();
        // Handled ahead of g_accepted, which would refuse both codes. After either one, a G53 Z no
        // longer tells the height of the tool tip, and tool_length_changed passes that on to
        // check_move.
        if (code == 43 || (code == 49 && sub == 0)) {
          tool_length_changed = true;
          has_g43 = has_g43 || code == 43;
          if (code == 43 && sub > 1) refused = true;
        } else if (!g_accepted(code, sub)) {
          refused = true;
        }
        // Only the plain forms count here: G92.1 may share a line with a move, G92 may not.
        if (sub == 0 && (code == 10 || code == 92)) sets_offset = true;
        if ((sub == 0 && code <= 3) || code == 38) moves = true;
        if (sub == 0 && (code == 2 || code == 3)) arc = true;
        break;
      }
      case 'H': has_h = true; break;
      case 'M': {
        const uint32_t code = w.code();
        const uint32_t sub = w.sub_code();
        if (!m_accepted(code, sub)) refused = true;
        if (sub == 0 && (code == 0 || code == 1 || code == 6)) stop = true;
        if (sub == 0 && code == 6) tool_length_changed = true;
        break;
      }
      case 'P': has_p = true; break;
      case 'T': last_tool = &w; break;
      default: break;
    }
  }
  // Three pairings are refused although each word may be fine alone: H without G43, an offset
  // change on the line of a move, and P on an arc, where it can ask for extra turns. "G4 P1" and
  // "G10 L2 P1" pass, as neither line has an arc.
  if ((has_h && !has_g43) || (sets_offset && moves) || (has_p && arc)) refused = true;
  if (refused) refuse_line(line, text);

  // The last T word of the line wins. The diameter is cleared first, so a number missing from the
  // table falls back to the default radius instead of keeping that of the previous tool.
  if (last_tool != nullptr) {
    tool_named = true;
    const double value = last_tool->value;
    current_diameter.reset();
    // The range is tested before the cast, since converting a negative, NaN or too large double to
    // uint32_t is undefined. A fraction such as T2.5 names no tool.
    if (value >= 0.0 && value <= 4294967295.0 && value == std::floor(value)) {
      if (auto it = tool_table.find(static_cast<uint32_t>(value)); it != tool_table.end())
        current_diameter = it->second;
    }
  }
  // Comes after the T word, so "M6 T3" counts as named whatever the order of its words.
  if (stop) {
    // At a stop the operator may mount any tool: without a T word, assume
    // the widest of the table.
    if (!tool_named && tools_known) current_diameter = largest_diameter;
    // A T word covers one stop only: after "T2 M6", an M0 with no new T word falls back to the
    // widest tool of the table.
    tool_named = false;
  }
}

// The first doubt of a kind stays and later ones are dropped, so the message names the earliest
// line with the problem.
void KeepOutJobCheck::add_doubt_once(std::optional<uint64_t> line, std::string message, DoubtKind kind) {
  if (std::any_of(doubts.begin(), doubts.end(), [&](const KeepOutDoubt& d) { return d.kind == kind; })) return;
  doubts.push_back(KeepOutDoubt{line, std::move(message), kind});
}

void KeepOutJobCheck::refuse_line(uint64_t line, std::string_view text) {
  // With all zones off there is nothing to protect, so lines that are not understood do not block
  // the job.
  if (active == 0) return;
  add_doubt_once(line,
                 i18n::format("Zones interdites non vérifiables : {}, « {} » n'est pas comprise par Vemro (macro, "
                              "variable, sous-programme, code inconnu). Réécrivez-la, ou coupez les zones.",
                              "No-go zones cannot be checked: {}, “{}” is not understood by Vemro (macro, variable, "
                              "subprogram, unknown code). Rewrite it, or turn the zones off.",
                              line_label(line), base::first_characters(text, 60)),
                 DoubtKind::NotUnderstood);
}

void KeepOutJobCheck::refuse_unknown_path(uint64_t line, std::string_view text) {
  if (active == 0) return;
  // On an optional, emplace replaces what was there. check_move therefore quotes the latest such
  // line, while the doubt below stays that of the first.
  unknown_path.emplace(line, std::string(text));
  add_doubt_once(line,
                 i18n::format("Zones interdites non vérifiables : {}, {} déplace la machine par un trajet que Vemro ne "
                              "connaît pas. Remplacez-le par des déplacements explicites, ou coupez les zones.",
                              "No-go zones cannot be checked: {}, {} moves the machine along a path Vemro does not "
                              "know. Replace it with explicit moves, or turn the zones off.",
                              line_label(line), text),
                 DoubtKind::UnknownPath);
}

// Clearing the list makes repeated calls harmless, so each move and jog may call this without
// checking.
void KeepOutJobCheck::raise_pending() {
  for (KeepOutDoubt& doubt : pending) add_doubt_once(doubt.line, std::move(doubt.message), doubt.kind);
  pending.clear();
}

// The assumed radius is recorded only when a move really falls back on it, so finish does not warn
// about a job whose tested moves all had a known tool.
double KeepOutJobCheck::move_radius() {
  if (current_diameter) return *current_diameter / 2.0;
  if (default_assumed) radius_assumed_used = default_radius;
  return default_radius;
}

// The order matters: the tip state is updated first, moves that cannot enter a zone leave next,
// and only then are doubts raised and contacts sought.
void KeepOutJobCheck::check_move(const KeepOutMove& move) {
  const auto& start = move.start;
  const auto& end = move.end;
  // An axis known at one end only counts as changed; unknown at both ends it does not. `end` is
  // read only when `start` has a value, and the first test has by then shown that both do.
  const auto differs = [&](int axis) {
    return start[axis].has_value() != end[axis].has_value() || (start[axis] && *start[axis] != *end[axis]);
  };
  const bool changes_xy = differs(0) || differs(1);

  // The tip must be known at both ends of the move. After a tool change and a G53 Z, the next
  // absolute work Z makes the tip known again, but that move still starts from an unknown height
  // and may not fly over a zone.
  const bool tip_was_unknown = tip_unknown;
  // Done before the early returns, so a plain rise that is not tested still updates the tip. A
  // relative Z changes nothing: an unknown height stays unknown.
  if (move.z_word) {
    if (move.machine_coordinates) {
      tip_unknown = tool_length_changed;
    } else if (move.absolute) {
      tip_unknown = false;
    }
  }

  // Rising and level moves that stay in place cannot enter a zone.
  if (!move.arc && !changes_xy) {
    const bool z_known = start[2] && end[2];
    // The tolerance lets a level move pass despite rounding: from Z 5 to Z 4.9999999999 is not a
    // descent.
    if (z_known && *start[2] - 1e-9 <= *end[2]) return;
    // With an unknown Z, the direction can be told only from a relative word, where a positive
    // value is a rise. An absolute or G53 target might lie below the tool.
    if (!z_known && move.z_word && !move.absolute && !move.machine_coordinates && *move.z_word > 0.0) return;
  }

  // From here on the move could enter a zone, so the zone-level doubts now count against the job.
  raise_pending();
  if (active == 0) return;

  const std::optional<uint64_t> stored_line = manual ? std::nullopt : std::optional<uint64_t>(move.line);
  const bool is_arc_motion = move.motion == Motion::G2 || move.motion == Motion::G3;
  // A missing X or Y, or an arc without its centre, leaves no path to test. Returning here also
  // lets move_path read these coordinates without asking again.
  if (!start[0] || !start[1] || !end[0] || !end[1] || (is_arc_motion && !move.arc)) {
    std::string message =
        unknown_path ? i18n::format(
                           "Zones interdites non vérifiables : {}, position de l'outil inconnue depuis la ligne {} "
                           "({}). Remettez des déplacements explicites, ou coupez les zones.",
                           "No-go zones cannot be checked: {}, the tool position is unknown since line {} ({}). Put "
                           "explicit moves back, or turn the zones off.",
                           line_label(move.line), unknown_path->first, unknown_path->second)
                     : i18n::format(
                           "Zones interdites non vérifiables : {}, position de l'outil inconnue. Attendez que la "
                           "machine réponde, faites le zéro pièce, ou coupez les zones.",
                           "No-go zones cannot be checked: {}, the tool position is unknown. Wait for the machine to "
                           "answer, set the work zero, or turn the zones off.",
                           line_label(move.line));
    add_doubt_once(stored_line, std::move(message), DoubtKind::PositionUnknown);
    return;
  }
  // Zones may be on without any being placed; the doubts raised above already block the job then.
  if (zones.empty()) return;

  const bool z_known = start[2] && end[2];
  const bool tip_known = z_known && !tip_was_unknown && !tip_unknown;
  std::array<Axes, 2> line;
  std::vector<Axes> arc_points;
  const std::span<const Axes> path = move_path(move, line, arc_points);
  const PathBox box = box_of(path);
  const double radius = move_radius();
  // An arc is tested as straight pieces between points on it, and these run slightly off the true
  // curve, so it gets 0.05 mm more clearance.
  const double extra = move.arc ? 0.05 : 0.0;
  const ContactMove reported{stored_line, move.line, gcode::motion_code(move.motion, move.probe_sub_code), radius,
                             z_known};
  for (ActiveZone& zone : zones) {
    // A zone speaks once per check, so a job that crosses it a thousand times gives one message,
    // and later moves skip its tests.
    if (zone.reported) continue;
    // With a margin of 2 and a 6 mm tool, a straight move must stay 2 + 3 = 5 mm away, and an arc
    // 5.05 mm.
    const double clearance = zone.margin + radius + extra;
    const auto& shape = zone.shape;
    // The whole path against the zone's box first: most moves end here.
    if (shape.min_x - clearance > box.max_x || box.min_x > shape.max_x + clearance ||
        shape.min_y - clearance > box.max_y || box.min_y > shape.max_y + clearance) {
      continue;
    }
    // Declared anew for each zone, so that one zone's fly-over height cannot carry over to the
    // next.
    std::optional<double> top;
    const ContactMeaning meaning = meaning_of(zone, tip_known, top);
    const auto contact = first_contact(zone, path, clearance, top);
    if (!contact) continue;
    zone.reported = true;
    report_contact(*this, zone, meaning, *contact, reported);
  }
}

// Violations come first, then doubts, then warnings. Doubts still in `pending` are left out on
// purpose: no move of the text could have entered a zone.
KeepOutVerdict KeepOutJobCheck::finish(std::vector<preflight::PreflightFinding>& findings) {
  using preflight::Severity;
  for (const auto& v : violations) findings.push_back({v.line, v.message, Severity::Blocking});
  for (const auto& d : doubts) findings.push_back({d.line, d.message, Severity::Blocking});
  if (active != 0 && radius_assumed_used) {
    assumed_radius = radius_assumed_used;
    findings.push_back({std::nullopt,
                        i18n::format("Zones interdites : outil inconnu, rayon supposé de {} mm. Un outil plus large "
                                     "n'est pas couvert : augmentez la marge des zones.",
                                     "No-go zones: unknown tool, radius assumed to be {} mm. A wider tool is not "
                                     "covered: increase the margin of the zones.",
                                     number(*radius_assumed_used)),
                        Severity::Warning});
  }
  // Given whether or not the text has moves, so an all-clear does not hide that a zone was left
  // out of the test.
  for (const std::string& label : off) {
    findings.push_back({std::nullopt,
                        i18n::format("Zone interdite « {} » coupée : elle n'est pas contrôlée.",
                                     "No-go zone “{}” is off: it is not checked.", label),
                        Severity::Warning});
  }
  return KeepOutVerdict{assumed_radius, off, violations, doubts, active};
}

// Reads without raising, so a status can show these texts without blocking anything. The list is
// empty once raise_pending has run.
std::vector<std::string> KeepOutJobCheck::pending_texts() const {
  std::vector<std::string> texts;
  for (const auto& doubt : pending) texts.push_back(doubt.message);
  return texts;
}

// Only machine zones can appear here, since place_project_zones confirms each top it places.
std::vector<std::string> KeepOutJobCheck::unconfirmed_labels() const {
  std::vector<std::string> labels;
  for (const auto& zone : zones) {
    if (zone.height == ZoneHeight::Unconfirmed) labels.push_back(zone.label);
  }
  return labels;
}

}  // namespace vemro::keepout
