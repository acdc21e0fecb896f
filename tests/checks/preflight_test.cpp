/*
 * Runs small G-code jobs through dry_run and compares the report with what is expected: findings,
 * bounds, tool changes and end position. The table tests hand each case to expect_findings, which
 * runs the job once in English and once in French and compares the findings in order. Each run
 * starts from a fresh homed_machine snapshot and an empty request, which the case's setup may then
 * change. The language is a global setting, so it is set before the dry run and put back to French
 * after each test.
 */
#include "checks/preflight.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "checks/job_program.hpp"
#include "checks/preflight_lines.hpp"
#include "i18n/language.hpp"

namespace vemro::preflight {
namespace {

using machine::Axes;
using machine::MachineSnapshot;

constexpr auto B = Severity::Blocking;
constexpr auto W = Severity::Warning;

// A homed machine in negative space, 300 x 300 x 100 mm of travel, idle at
// machine zero, with the G54 zero at machine (-150, -150, -50); M6 is not
// paused by the driver.
MachineSnapshot homed_machine() {
  // Fields not set here keep their defaults, and the cases without a setup count on being treated
  // as GRBL 1.1.
  MachineSnapshot s;
  s.travel = Axes{300, 300, 100};
  // Each pair is the lowest and highest machine coordinate of an axis, and its width agrees with
  // the travel above: -300 to 0 is 300 mm.
  s.space = machine::MachineSpace{{{-300, 0}, {-300, 0}, {-100, 0}}};
  s.machine_position = Axes{0, 0, 0};
  // A machine coordinate is the work coordinate plus this offset, so a work Z of 5 lands at
  // machine -45. Most numbers expected below rest on these three values.
  s.work_offsets[0] = Axes{-150, -150, -50};
  s.homed = true;
  s.homing_enabled = true;
  s.pause_at_tool_change = false;
  return s;
}

// One expected finding, with its message in both languages. A finding about the whole job, such as
// a travel limit, has no line.
struct Expect {
  Severity severity;
  std::optional<uint64_t> line;
  std::string en;
  std::string fr;
};

// One row of a table. The findings must be the complete list in the order of the report, so an
// extra finding fails the case as surely as a missing one. Without a setup the job runs on the
// plain homed machine.
struct Case {
  std::string name;
  std::string job;
  std::vector<Expect> findings;
  std::function<void(MachineSnapshot&, JobCheckRequest&)> setup = nullptr;
};

class PreflightTest : public ::testing::Test {
 protected:
  // Tests in the same process share the language, so one that ended in English would change the
  // messages seen by the next.
  void TearDown() override { i18n::set_language("fr"); }

  static PreflightReport run(const std::string& job, const std::string& language,
                             const std::function<void(MachineSnapshot&, JobCheckRequest&)>& setup = nullptr) {
    i18n::set_language(language);
    MachineSnapshot snapshot = homed_machine();
    JobCheckRequest request;
    // The setup comes last so that it can override anything homed_machine chose. The test is
    // needed because calling an empty std::function throws.
    if (setup) setup(snapshot, request);
    return dry_run(job, snapshot, request);
  }

  // The assertion on the number of findings returns from this function only: the rest of that case
  // is skipped, and the caller's loop goes on with the next case.
  static void expect_findings(const Case& c) {
    // Making each language a std::string lets the comparison with "en" below look at the
    // characters rather than at pointers.
    for (const std::string language : {"en", "fr"}) {
      const PreflightReport report = run(c.job, language, c.setup);
      // This has to stop the case on a mismatch, because the loop below uses the same index in
      // both lists.
      ASSERT_EQ(report.findings.size(), c.findings.size())
          << c.name << " (" << language << ")" << (report.findings.empty() ? "" : ": " + report.findings[0].message);
      for (size_t k = 0; k < c.findings.size(); ++k) {
        const auto& got = report.findings[k];
        const auto& want = c.findings[k];
        EXPECT_EQ(got.severity, want.severity) << c.name << " #" << k;
        EXPECT_EQ(got.line, want.line) << c.name << " #" << k;
        EXPECT_EQ(got.message, language == "en" ? want.en : want.fr) << c.name << " #" << k;
      }
      // Only a blocking finding may make the report not ok; a job with nothing but warnings must
      // still pass.
      EXPECT_EQ(report.ok(),
                std::none_of(c.findings.begin(), c.findings.end(), [](const Expect& e) { return e.severity == B; }))
          << c.name;
    }
  }
};

const Expect kNoFeed{B, 2, "cutting move without a feed rate (no F word given): GRBL would reject it",
                     "mouvement d'usinage sans vitesse d'avance (mot F jamais donné) : GRBL le refuserait"};

TEST_F(PreflightTest, LineFindings) {
  // Gives tool 1 a diameter of 6 mm. With a tool table the dry run can tell material already
  // removed from material still there, which changes both the verdicts and the wording of the
  // messages.
  const auto tools = [](MachineSnapshot&, JobCheckRequest& r) { r.tools = {{1, 6.0}}; };
  const std::string pocket_then_rapid = "G0 Z5\nM3 S1000\nG0 X0 Y0\nG1 Z-2 F100\nG1 X50\nG0 Z-1\nG0 X0\nM5\n";
  // Some rows rest on small sums. The impossible arc joins two points 10 mm apart, which needs a
  // radius of at least 5, and R2 is less. The full circle ends where it starts, with its center 5
  // mm away in X, and must not be taken for an arc of no length. The two unreadable X1-2 lines
  // differ only by a comment, so they count as one text and only the first is reported.
  const Case cases[] = {
      {"empty job", "", {}},
      {"system commands pass", "$H\n$G\n$#\n$\n", {}},
      {"no feed, first line only", "G0 Z5\nG1 X10\nG1 X20\n", {kNoFeed}},
      {"G43 on GRBL",
       "G43 H1\n",
       {{B, 1, "command G43 is not supported by GRBL 1.1: the job would stop with an error",
         "commande G43 non prise en charge par GRBL 1.1 : le job s'arrêterait en erreur"},
        {B, 1, "command H1 is not supported by GRBL 1.1: the job would stop with an error",
         "commande H1 non prise en charge par GRBL 1.1 : le job s'arrêterait en erreur"}}},
      {"G43 elsewhere",
       "G43 H1\n",
       {},
       [](MachineSnapshot& s, JobCheckRequest&) { s.controller_kind = machine::ControllerKind::FluidNc; }},
      {"M6 without pause at tool change",
       "G0 Z10\nT1 M6\n",
       {{B, 2, "command M6 is not supported by GRBL 1.1: the job would stop with an error",
         "commande M6 non prise en charge par GRBL 1.1 : le job s'arrêterait en erreur"}}},
      {"M6 with pause at tool change",
       "G0 Z10\nT1 M6\n",
       {},
       [](MachineSnapshot& s, JobCheckRequest&) { s.pause_at_tool_change = true; }},
      {"stop below the safe height",
       "G0 Z2\nM0\n",
       {{W, 2, "tool change or pause below the safe height (5 mm): raise Z before the stop",
         "arrêt pour changement d'outil ou pause sous la hauteur de sécurité (5 mm) : remontez Z avant l'arrêt"}}},
      {"a probe leaves Z unknown: no stop warning", "G0 Z10\nG38.2 Z-10 F100\nM0\n", {}},
      {"rapid through stock without tools",
       pocket_then_rapid,
       {{B, 7, "rapid XY move inside the material (Z below the stock top)",
         "déplacement rapide en XY dans la matière (Z sous le dessus du brut)"}}},
      {"rapid inside an earlier pocket", pocket_then_rapid, {}, tools},
      {"rapid beside the pocket",
       "G0 Z5\nM3 S1000\nG0 X0 Y0\nG1 Z-2 F100\nG1 X50\nG0 Z-1\nG0 Y10\nM5\n",
       {{B, 7, "rapid XY move inside the material (below the stock top, outside the material already removed)",
         "déplacement rapide en XY dans la matière (sous le dessus du brut, hors de la matière déjà enlevée)"}},
       tools},
      {"a new work offset forgets the pocket",
       "G0 Z5\nM3 S1000\nG0 X0 Y0\nG1 Z-2 F100\nG1 X50\nG0 Z-1\nG10 L20 P1 X0\nG0 X-40\nM5\n",
       {{B, 8, "rapid XY move inside the material (below the stock top, outside the material already removed)",
         "déplacement rapide en XY dans la matière (sous le dessus du brut, hors de la matière déjà enlevée)"}},
       tools},
      {"rapid plunge",
       "G0 Z5\nG0 Z-1\n",
       {{B, 2, "rapid plunge into the material (G0 below the stock top)",
         "plongée en rapide dans la matière (G0 sous le dessus du brut)"}}},
      {"rapid plunge with tools",
       "G0 Z5\nG0 Z-1\n",
       {{B, 2, "rapid plunge into the material (G0 below the stock top, outside the material already removed)",
         "plongée en rapide dans la matière (G0 sous le dessus du brut, hors de la matière déjà enlevée)"}},
       tools},
      {"first XY move before Z",
       "G0 X10\nG0 Z5\n",
       {{W, 1, "first XY move before any Z raise: check that the tool is clear",
         "premier déplacement en XY avant toute remontée de Z : vérifiez que l'outil est dégagé"}}},
      {"cutting with the spindle stopped",
       "G0 Z5\nG1 Z-1 F100\n",
       {{B, 2, "cutting into the material with the spindle stopped (no M3/M4 before)",
         "usinage dans la matière broche arrêtée (aucun M3/M4 avant)"}}},
      {"manual spindle",
       "M3\nG0 Z5\nG1 Z-1 F100\nG0 Z5\nM5\n",
       {},
       [](MachineSnapshot& s, JobCheckRequest&) { s.manual_spindle = true; }},
      {"M3 without S",
       "M3\nM5\n",
       {{W, 1, "spindle started without a speed (S word missing or zero)",
         "broche démarrée sans vitesse (mot S absent ou nul)"}}},
      {"spindle above $30",
       "M3 S30000\nM5\n",
       {{W, 1, "spindle speed 30000 rpm above the controller maximum (24000 rpm, $30): it will be capped",
         "vitesse de broche 30000 tr/min au-delà du maximum du contrôleur (24000 tr/min, $30) : elle sera plafonnée"}},
       [](MachineSnapshot& s, JobCheckRequest&) { s.max_spindle_speed = 24000; }},
      {"laser mode",
       "M3 S100\nM5\n",
       {{B, 1, "laser mode is on in the controller ($32=1): the spindle would stop on every rapid move. Set $32=0",
         "mode laser actif sur le contrôleur ($32=1) : la broche serait coupée à chaque déplacement rapide. Réglez "
         "$32=0"}},
       [](MachineSnapshot& s, JobCheckRequest&) { s.laser_mode = true; }},
      {"unreadable lines, one finding per text",
       "G1 X1-2\nG1 X1-2 (again)\nG1 Y1-2\n",
       {{B, 1, "unreadable line: “G1 X1-2”", "ligne illisible : « G1 X1-2 »"},
        {B, 3, "unreadable line: “G1 Y1-2”", "ligne illisible : « G1 Y1-2 »"}}},
      {"full circle", "G0 Z5\nM3 S1000\nG0 X0 Y0\nG1 Z-1 F100\nG2 X0 Y0 I5\nG0 Z5\nM5\n", {}},
      // Without an axis word the line does not move (GRBL itself refuses it).
      {"circle without axis words", "G0 Z5\nM3 S1000\nG0 X0 Y0\nG1 Z-1 F100\nG2 I5\nG0 Z5\nM5\n", {}},
      {"impossible arc",
       "G0 Z5\nM3 S1000\nG0 X0 Y0\nG1 Z-1 F100\nG2 X10 R2\nG0 Z5\nM5\n",
       {{B, 5, "impossible arc (radius too small or no center): GRBL would reject it",
         "arc impossible (rayon trop petit ou centre absent) : GRBL le refuserait"}}},
      {"end of the program",
       "G0 Z5\nM3 S1000\nM8\n",
       {{W, std::nullopt, "the spindle is still running at the end of the program (no M5 or M30): Vemro will stop it",
         "la broche tourne encore à la fin du programme (M5 ou M30 absent) : Vemro l'arrêtera"},
        {W, std::nullopt, "coolant stays on at the end of the program (no M9)",
         "l'arrosage reste actif à la fin du programme (M9 absent)"}}},
      {"M30 ends spindle and coolant", "G0 Z5\nM3 S1000\nM8\nM30\n", {}},
  };
  for (const Case& c : cases) expect_findings(c);
}

// Compares the job with the travel in two ways. When the machine is homed and its space is known,
// machine positions are checked against that space; otherwise only the size of the job is
// compared, with a warning to say so. In the size cases X goes from -500 to -99.5, which makes
// 400.5 mm: the place where the tool stands before the job is not counted. The G53 case names a
// machine coordinate directly, so no work offset applies and -310 is 10 mm past -300.
TEST_F(PreflightTest, TravelChecks) {
  const Case cases[] = {
      {"travel unknown",
       "",
       {{W, std::nullopt, "machine travel unknown ($130 to $132 not read): limits not checked",
         "course de la machine inconnue ($130 à $132 non lus) : limites non vérifiées"}},
       [](MachineSnapshot& s, JobCheckRequest&) { s.travel.reset(); }},
      {"homed, 10 mm beyond X",
       "G53 G0 X-310\n",
       {{W, 1, "first XY move before any Z raise: check that the tool is clear",
         "premier déplacement en XY avant toute remontée de Z : vérifiez que l'outil est dégagé"},
        {B, std::nullopt, "the job goes beyond the machine travel on the X axis (10 mm over): check the work origin",
         "le job sort de la course de la machine sur l'axe X (10 mm au-delà) : vérifiez l'origine pièce"}}},
      {"homed, within travel", "G0 Z5\nG0 X-140 Y140\n", {}},
      {"not homed: only the size",
       "G0 Z5\nG0 X-500\nG0 X-99.5\n",
       {{W, std::nullopt, "machine not homed: only the job size is compared to the travel",
         "machine non référencée (pas de retour à l'origine) : seule la taille du job est comparée à la course"},
        {B, std::nullopt, "the job measures 400.5 mm on the X axis, more than the machine travel (300 mm)",
         "le job mesure 400.5 mm sur l'axe X, plus que la course de la machine (300 mm)"}},
       [](MachineSnapshot& s, JobCheckRequest&) { s.homed = false; }},
      // Where the controller puts the axes is its own, whatever the
      // machine position reads.
      {"homed, the position on both sides of 0", "G0 Z5\n", {}, [](MachineSnapshot& s, JobCheckRequest&) {
         // Y 5 lies above the upper end of the space, which is 0, yet no finding is expected: the
         // job itself moves only Z.
         s.machine_position = Axes{-10, 5, -1};
       }},
      {"homed, the space not told",
       "G0 Z5\nG0 X-500\nG0 X-99.5\n",
       {{W, std::nullopt,
         "GRBL has not told yet where homing puts each axis (its build options, $22 and $23): the travel cannot be "
         "checked; only the job size is compared to the travel",
         "GRBL n'a pas encore dit où la prise d'origine place chaque axe (ses options de compilation, $22 et $23) : la "
         "course ne peut pas être contrôlée ; seule la taille du job est comparée à la course"},
        {B, std::nullopt, "the job measures 400.5 mm on the X axis, more than the machine travel (300 mm)",
         "le job mesure 400.5 mm sur l'axe X, plus que la course de la machine (300 mm)"}},
       [](MachineSnapshot& s, JobCheckRequest&) { s.space.reset(); }},
      // FluidNC's example configuration: X and Y from 0 up. A job zeroed at
      // machine X 10 that goes to X -30 leaves it; the same job where GRBL
      // counts from -300 to 0 stays inside.
      {"X and Y from 0 up, the job 30 mm below X 0",
       "G0 Z5\nG0 X-40 Y5\n",
       {{B, std::nullopt, "the job goes beyond the machine travel on the X axis (30 mm over): check the work origin",
         "le job sort de la course de la machine sur l'axe X (30 mm au-delà) : vérifiez l'origine pièce"}},
       [](MachineSnapshot& s, JobCheckRequest&) {
         s.controller_kind = machine::ControllerKind::FluidNc;
         s.space = machine::MachineSpace{{{0, 300}, {0, 300}, {-100, 0}}};
         // With this offset the job's Y 5 becomes machine Y 15, inside 0 to 300, so X is the only
         // axis reported.
         s.work_offsets[0] = Axes{10, 10, -50};
       }},
      {"the same job in negative space", "G0 Z5\nG0 X-40 Y5\n", {}, [](MachineSnapshot& s, JobCheckRequest&) {
         // Here the targets become machine X -50 and Y -5, both within -300 to 0.
         s.work_offsets[0] = Axes{-10, -10, -50};
       }},
  };
  for (const Case& c : cases) expect_findings(c);
}

TEST_F(PreflightTest, ProtectedLinesAndRealTimeBytes) {
  const auto rewrite = [](std::string line) {
    return Expect{B, 1,
                  "“" + line +
                      "” would rewrite the controller's memory (settings, startup lines or their reset): a job may "
                      "not do it. Remove the line and make the change from the machine settings.",
                  "« " + line +
                      " » réécrirait la mémoire du contrôleur (réglages, lignes de démarrage ou leur remise à zéro) : "
                      "un job ne peut pas le faire. Retirez la ligne et faites le changement depuis les réglages "
                      "machine."};
  };
  // The caller passes the name of the byte once per language because the quotation marks differ. A
  // printable byte is shown as itself, the others in hexadecimal.
  const auto realtime = [](uint64_t line, std::string en, std::string fr) {
    return Expect{B, line,
                  "line " + std::to_string(line) + ": the byte " + en +
                      " would be taken by the controller as a real-time command (hold, resume, status, reset, "
                      "coolant…) wherever it stands: remove it from the job",
                  "ligne " + std::to_string(line) + " : l'octet " + fr +
                      " serait pris par le contrôleur pour une commande temps réel (pause, reprise, état, remise à "
                      "zéro, arrosage…) où qu'il se trouve : retirez-le du job"};
  };
  // A real-time byte in a G-code line gives two findings, the byte first and then the unreadable
  // line, while in the system line it gives only the first. The letter à is the two bytes C3 A0 in
  // UTF-8, and only the first of them is named. Inside a comment such bytes, and characters like ?
  // and !, raise nothing.
  const Case cases[] = {
      {"erase", "$RST=*\n", {rewrite("$RST=*")}},
      {"startup line", "$N0=G20 (inches)\n", {rewrite("$N0=G20")}},
      {"setting write", "$ 110 = 500\n", {rewrite("$ 110 = 500")}},
      {"build info", "$I=mine\n", {rewrite("$I=mine")}},
      {"jog and unlock pass", "$J=G91 X1 F100\n$X\n$$\n", {}},
      {"cycle start in a line",
       "G0 Z5 ~\n",
       {realtime(1, "“~”", "« ~ »"), {B, 1, "unreadable line: “G0 Z5 ~”", "ligne illisible : « G0 Z5 ~ »"}}},
      {"accent outside a comment",
       "G0 Z5 (à côté)\nM117 à\n",
       {realtime(2, "0xC3", "0xC3"), {B, 2, "unreadable line: “M117 à”", "ligne illisible : « M117 à »"}}},
      {"reset byte in a system line", "$\x18\n", {realtime(1, "0x18", "0x18")}},
      {"tabs are white space", "G0\tZ5\nG0\tX0 ; ?!\n", {}},
  };
  for (const Case& c : cases) expect_findings(c);
}

// A line longer than the controller's line buffer once blanks and comments
// are gone stops a job with error 11 on the real controller.
TEST_F(PreflightTest, LinesLongerThanTheControllersBuffer) {
  const auto too_long = [](size_t kept, size_t limit) {
    const std::string n = std::to_string(kept);
    const std::string l = std::to_string(limit);
    return Expect{B, 2,
                  "line 2: " + n + " characters once blanks and comments are removed, more than the " + l +
                      " that the controller keeps of a line: it would stop the job with error 11. Shorten the line "
                      "(fewer decimals) or split it",
                  "ligne 2 : " + n + " caractères une fois les blancs et les commentaires retirés, plus que les " + l +
                      " que le contrôleur garde d'une ligne : il arrêterait le job sur l'erreur 11. Raccourcissez la "
                      "ligne (moins de décimales) ou coupez-la"};
  };
  // A second line that keeps `kept` characters, with `blanks` between its
  // words and `comment` after them.
  const auto job = [](size_t kept, std::string_view blanks = "", std::string_view comment = "") {
    // "G1" and "X1." take 5 characters and zeros fill the rest: 79 kept characters means 74 zeros.
    // The target stays X1 whatever the length. `kept` must be at least 5, or the unsigned
    // subtraction wraps around. The first line gives the feed and raises Z, so the long move
    // brings no finding of its own.
    return "G0 Z5 F100\nG1" + std::string(blanks) + "X1." + std::string(kept - 5, '0') + std::string(comment) + "\n";
  };
  const auto kind = [](machine::ControllerKind k) {
    // The kind is captured by value because the returned function runs later, when the parameter
    // is gone.
    return [k](MachineSnapshot& s, JobCheckRequest&) { s.controller_kind = k; };
  };
  // Each limit is tried at its exact value and one character past it, so a check that is off by
  // one fails on one side or the other. The 300 characters sent to Marlin exceed both limits and
  // must still pass.
  const Case cases[] = {
      {"GRBL keeps 79", job(79), {}},
      {"GRBL past 79", job(80), {too_long(80, 79)}},
      {"blanks and comments do not count", job(79, "   ", " (a comment as long as the line itself, or more)"), {}},
      {"grblHAL keeps 256", job(256), {}, kind(machine::ControllerKind::GrblHal)},
      {"grblHAL past 256", job(257), {too_long(257, 256)}, kind(machine::ControllerKind::GrblHal)},
      {"translated boards are left to their translators", job(300), {}, kind(machine::ControllerKind::Marlin)},
  };
  for (const Case& c : cases) expect_findings(c);
}

// The dry run splits and numbers a job's lines exactly as the job loader
// does, whatever ends them: a lone CR is a line end, not a real-time byte.
TEST_F(PreflightTest, SplitsLinesAsTheJobLoader) {
  using Numbered = std::vector<std::pair<std::string, uint32_t>>;
  struct LineCase {
    std::string_view text;
    Numbered lines;  // the lines that hold something, with their numbers
  };
  const LineCase cases[] = {
      {"G0 X1\rG0 X2\r\nG0 X3\nG0 X4", {{"G0 X1", 1}, {"G0 X2", 2}, {"G0 X3", 3}, {"G0 X4", 4}}},
      {"\r\nG0 X1\n\r\nG0 X2\r\rG0 X3\n", {{"G0 X1", 2}, {"G0 X2", 4}, {"G0 X3", 6}}},
      {"G0 X1\n\rG0 X2\r", {{"G0 X1", 1}, {"G0 X2", 3}}},
      {"G0 (a\rb) X1\n", {{"G0 (a", 1}, {"b) X1", 2}}},
  };
  for (const auto& c : cases) {
    Numbered split;
    LineCursor cursor(c.text);
    uint32_t number = 0;
    for (std::string_view line; cursor.next(line);) {
      // Counted before the test for an empty line, so that blank lines use up a number although
      // they are not kept.
      ++number;
      if (!line.empty()) split.emplace_back(std::string(line), number);
    }
    EXPECT_EQ(split, c.lines) << c.text;

    const auto loaded = machine::JobProgram::load(c.text, true, true);
    // The loaded program is dereferenced just below, so a failed load has to end the test here.
    ASSERT_TRUE(loaded.has_value()) << c.text;
    std::vector<uint32_t> numbers;
    for (const auto& [line, n] : c.lines) numbers.push_back(n);
    const auto sources = loaded->source_lines();
    // The loader drops blank lines but remembers where the others came from. Matching these
    // numbers means that a finding of the dry run and the line being sent refer to the same place
    // in the source.
    EXPECT_EQ(std::vector<uint32_t>(sources.begin(), sources.end()), numbers) << c.text;
  }

  // No finding about the CR; a finding on the third line names line 3, the
  // source line of the loader's third line.
  const Case findings[] = {
      {"lone CR", "G0 Z5\rG0 X1\r\nG0 X2\nG0 X3", {}},
      {"finding after a lone CR",
       "G0 Z5\rG0 X1\r\nG1 X2\nG0 X3",
       {{B, 3, "cutting move without a feed rate (no F word given): GRBL would reject it",
         "mouvement d'usinage sans vitesse d'avance (mot F jamais donné) : GRBL le refuserait"}}},
  };
  for (const Case& c : findings) expect_findings(c);
  EXPECT_EQ(machine::JobProgram::load(findings[1].job, true, true)->source_line(2), 3u);
}

TEST_F(PreflightTest, BoundsPositionsAndToolChanges) {
  // The pause at tool change is needed for M6 to be accepted on this machine. The program passes
  // through a full circle, a tool change and a probe, so one run feeds all the results checked
  // below.
  const auto report = run("G0 Z5\nM3 S1000\nG0 X0 Y0\nG1 Z-1 F100\nG2 X0 Y0 I5\nT2 M6\nG38.2 Z-10 F100\n", "en",
                          [](MachineSnapshot& s, JobCheckRequest&) { s.pause_at_tool_change = true; });
  EXPECT_TRUE(report.work_bounds.known);
  // The circle has its center at X5 Y0 and a radius of 5, so it spans X 0 to 10 and Y -5 to 5
  // although its end point is X0 Y0. The lowest Z is the probe's target.
  EXPECT_EQ(report.work_bounds.min, (Axes{0, -5, -10}));
  EXPECT_EQ(report.work_bounds.max, (Axes{10, 5, 5}));
  EXPECT_EQ(report.machine_bounds.min, (Axes{-150, -155, -60}));
  // The work maximum of (10, 5, 5) would give machine (-140, -145, -45). The zeros come from the
  // starting position, which counts in the machine bounds but not in the work bounds.
  EXPECT_EQ(report.machine_bounds.max, (Axes{0, 0, 0}));
  EXPECT_EQ(report.tool_changes, 1u);
  // The probe leaves Z unknown; X and Y stay where the circle ended.
  EXPECT_EQ(report.end_position, (TrackedPosition{{-150.0, -150.0, std::nullopt}}));

  // A later absolute Z is known again through the work offset.
  const auto after = run("G38.2 Z-10 F100\nG0 Z5\n", "en");
  // X and Y are never moved, so they keep the machine zero of the start.
  EXPECT_EQ(after.end_position, TrackedPosition::known(0, 0, -45));

  // Without a machine position everything starts unknown; a G92 changes
  // where later targets land.
  const auto g92 = run("G0 X1 Y1 Z1\nG92 X0 Y0 Z0\nG0 X2\n", "en");
  // The first line ends at machine (-149, -149, -49), and G92 makes that point the new work zero.
  // X2 is then 2 mm further, at -147, while Y and Z stay.
  EXPECT_EQ(g92.end_position, TrackedPosition::known(-147, -149, -49));
  const auto unknown =
      run("G0 X1\nG91 G0 Y5\n", "en", [](MachineSnapshot& s, JobCheckRequest&) { s.machine_position.reset(); });
  // X is known because an absolute target needs only the work offset: 1 - 150 = -149. The relative
  // Y move starts from an unknown place and so ends in one, and Z is never given.
  EXPECT_EQ(unknown.end_position, (TrackedPosition{{-149.0, std::nullopt, std::nullopt}}));

  // Inches scale the axis words.
  const auto inches = run("G20 G0 Z1\nG0 X1\n", "en");
  // G20 stays in force on the second line, so X1 is 25.4 mm too. The offsets are in millimetres
  // and are not scaled.
  EXPECT_EQ(inches.end_position, TrackedPosition::known(-150 + 25.4, 0, -50 + 25.4));
}

TEST_F(PreflightTest, ExecutedPartCountsAsCut) {
  // This part has already run and leaves the same slot as in LineFindings, 2 mm deep from X0 to
  // X50 along Y0.
  const std::string executed = "G0 Z5\nM3 S1000\nG0 X0 Y0\nG1 Z-2 F100\nG1 X50\nG0 Z5\n";
  // The rest goes down by a rapid move to Z-1 and along to X40. Both moves are acceptable only if
  // the slot cut earlier is known.
  const std::string rest = "M3 S1000\nG0 X0 Y0 Z5\nG0 Z-1\nG0 X40\nG0 Z5\nM5\n";
  const auto with = [&](std::optional<std::string> done, std::vector<ToolDiameter> tools) {
    // Capturing by reference is enough here because run calls the setup before it returns.
    return run(rest, "en", [&](MachineSnapshot&, JobCheckRequest& r) {
      r.executed = done;
      r.tools = tools;
    });
  };
  EXPECT_TRUE(with(executed, {{1, 6.0}}).ok());
  // Without the executed part the stock is whole again, so the rapid move to Z-1 is a plunge into
  // material and blocks the job.
  EXPECT_FALSE(with(std::nullopt, {{1, 6.0}}).ok());
  EXPECT_FALSE(with(executed, {}).ok());  // no tool table: the executed part is not simulated

  // A material top from the request replaces the snapshot's.
  const auto lower_top =
      run("G0 Z5\nG0 Z-1\n", "en", [](MachineSnapshot&, JobCheckRequest& r) { r.material_top = -3; });
  // Z-1 is 2 mm above a top at -3, so the plunge that LineFindings expects to be blocked now ends
  // in the air.
  EXPECT_TRUE(lower_top.ok());
}

}  // namespace
}  // namespace vemro::preflight
