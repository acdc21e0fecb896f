// Random controller answers into the driver, as the link hands them over:
// GRBL, grblHAL and FluidNC lines straight in, Marlin and Smoothieware
// lines through their translators, Duet HTTP answers through the Duet
// translator, each while the machine is idle and while a job streams.
// Nothing may crash, the driver's output stays bounded, and a controller
// that greets again afterwards is driven as before.

#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include "bridge/dispatch.hpp"
#include "duet/duet_bridge.hpp"
#include "machine/machine.hpp"
#include "support/language_scope.hpp"
#include "system/fuzz_support.hpp"

namespace vemro {
namespace {

using machine::FirmwareFamily;

constexpr std::string_view kJob =
    "G21 G90\nM3 S1000\nG0 X1 Y1\nG1 Z-0.5 F300\nG1 X5 F600\nG2 X6 Y2 I0.5 J0.5\nM5\nM30\n";

// The bytes the driver may have written in one turn: a bound well above
// any honest turn, so that a loop feeding on garbage is seen.
constexpr std::size_t kMaxTurnOutput = 1 << 20;

std::vector<std::string> grbl_tokens() {
  return {"\r\n",
          "\n",
          "ok",
          "error:",
          "ALARM:",
          "<",
          ">",
          "|",
          ":",
          ",",
          "[MSG:",
          "[GC:",
          "[PRB:",
          "[G54:",
          "[TLO:",
          "[VER:",
          "[OPT:",
          "[echo:",
          "$",
          "=",
          "Idle",
          "Run",
          "Hold:0",
          "Alarm",
          "Door:1",
          "Home",
          "MPos:",
          "WPos:",
          "WCO:",
          "FS:",
          "Bf:",
          "Ov:",
          "Pn:",
          "A:",
          "Ln:",
          "Grbl 1.1h ['$' for help]",
          "GrblHAL 1.1f ['$' or '$HELP' for help]",
          "[MSG:INFO: ",
          "[JOB:",
          ">G0:ok"};
}

// Replies of a GRBL-family controller: greetings, reports of every kind,
// settings, answers and faults.
std::vector<std::string> grbl_samples() {
  const std::string common =
      "<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>\r\nok\r\nok\r\n"
      "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n"
      "[G54:0.000,0.000,0.000]\r\n[G55:1.000,2.000,3.000]\r\n[G28:0.000,0.000,0.000]\r\n[G92:0.000,0.000,0.000]\r\n"
      "[TLO:0.000]\r\n[PRB:1.000,2.000,-3.500:1]\r\nok\r\n"
      "$0=10\r\n$22=1\r\n$30=1000\r\n$100=800.000\r\n$110=1000.000\r\n$130=300.000\r\nok\r\n"
      "<Run|MPos:1.000,2.000,-0.500|Bf:15,128|FS:600,1000|Ov:100,100,100|A:SF|Pn:XYZP|Ln:12>\r\nok\r\n"
      "<Hold:0|WPos:1.000,2.000,-0.500|FS:0,0>\r\nerror:20\r\nALARM:2\r\n[MSG:Reset to continue]\r\n"
      "<Alarm|MPos:0.000,0.000,0.000|FS:0,0>\r\n[MSG:Caution: Unlocked]\r\nok\r\n";
  return {
      "\r\nGrbl 1.1h ['$' for help]\r\n[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\nok\r\n" + common,
      "\r\nGrblHAL 1.1f ['$' or '$HELP' for help]\r\n[VER:1.1f.20231210:]\r\n[OPT:VNMSL,35,1024,3,0]\r\n"
      "[NEWOPT:ENUMS,RT+,HOME,TC,SD]\r\n[FIRMWARE:grblHAL]\r\n[SIGNALS:PHS]\r\nok\r\n" +
          common + "[JOB:1]\r\n<Tool|MPos:0,0,0|FS:0,0>\r\n",
      "\r\nGrbl 3.7.12 [FluidNC v3.7.12 (wifi) '$' for help]\r\n[VER:3.7 FluidNC v3.7.12:]\r\n"
      "[MSG:INFO: Connecting to STA SSID:atelier]\r\n[FILE:/sd/a.nc|SIZE:120]\r\n" +
          common,
  };
}

std::vector<std::string> marlin_samples() {
  return {
      "start\necho:Marlin 2.1.2\nFIRMWARE_NAME:Marlin 2.1.2 (Github) SOURCE_CODE_URL:x PROTOCOL_VERSION:1.0 "
      "MACHINE_TYPE:3D Printer EXTRUDER_COUNT:1\nCap:AUTOREPORT_POS:1\nCap:EMERGENCY_PARSER:1\nok\n"
      "X:1.00 Y:2.00 Z:3.00 E:0.00 Count X:80 Y:160 Z:1200\nok\nok T:21.3 /0.0 B:20.1 /0.0\n"
      "echo:busy: processing\nResend: 3\nok\nError:Printer halted. kill() called!\n!! Unknown command\n"
      "echo:Unknown command: \"M6 T1\"\nok\n",
  };
}

std::vector<std::string> smoothie_samples() {
  return {
      "Smoothie\nok\nBuild version: edge-3ba6b7c, Build date: Feb 14 2021 15:10:04, MCU: LPC1769, System Clock: "
      "120MHz\nok\n<Idle|MPos:0.0000,0.0000,0.0000|WPos:0.0000,0.0000,0.0000|F:0.0,100.0>\nok\n"
      "ok\n[G0 G54 G17 G21 G90 G94 M0 M5 M9 T0 F4000.0000 S0.8000]\nok\n"
      "file.nc 1200\ndone\nok\n!!\nALARM: Kill button pressed - reset or M999 to continue\n"
      "error:Unsupported command - G38.6\nfile not found: /sd/x.nc\nok\n"
      "file: /sd/a.nc, 10 % complete, elapsed time: 00:00:05, est time: 00:01:00\n",
  };
}

std::vector<std::string> board_tokens() {
  return {"\n",    "\r",     "ok",    "ok T:", "Resend: ", "start",          "X:",   " Y:",      " Z:",
          "Count", "Error:", "echo:", "!!",    "busy:",    "FIRMWARE_NAME:", "Cap:", "Smoothie", "<Idle|",
          "<Run|", "MPos:",  "WPos:", "F:",    "ALARM:",   "error:",         "done", "complete", "%",
          "[G0 ",  "file:",  "\"",    "\xFF"};
}

// A controller that answers every line at once, in its own language.
std::string answer_grbl(std::string_view written) {
  std::string reply;
  for (const char c : written) {
    if (c == '?') reply += "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
    if (c == '\n') reply += "ok\r\n";
  }
  return reply;
}
std::string answer_marlin(std::string_view written) {
  std::string reply;
  for (const char c : written) {
    if (c == '\n') reply += "X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:0 Y:0 Z:0\nok\n";
  }
  return reply;
}
std::string answer_smoothie(std::string_view written) {
  std::string reply;
  for (const char c : written) {
    if (c == '?') reply += "<Idle|MPos:0.0000,0.0000,0.0000|WPos:0.0000,0.0000,0.0000|F:0.0,100.0>\n";
    if (c == '\n') reply += "ok\n";
  }
  return reply;
}

machine::MachineOptions options_of(FirmwareFamily family) {
  machine::MachineOptions options;
  options.firmware_family = family;
  return options;
}

// The driver, with the translator of a family, on the test's clock.
struct Driver {
  explicit Driver(FirmwareFamily family) : family(family), machine(options_of(family), bridge::for_firmware) {
    machine.on_link_open(now);
  }

  // Greets the driver as the family's board would and answers what it
  // asks until it reports Idle; whether it took the greeting.
  bool greet() {
    greeted = false;
    switch (family) {
      case FirmwareFamily::Marlin:
        return answer_until_idle("start\nFIRMWARE_NAME:Marlin 2.1.2 (Github)\nCap:AUTOREPORT_POS:1\nok\n");
      case FirmwareFamily::Smoothieware: return answer_until_idle("Smoothie\nok\n");
      default: return answer_until_idle("\r\nGrbl 1.1h ['$' for help]\r\n");
    }
  }

  bool answer_until_idle(std::string_view greeting) {
    std::string written = turn(greeting);
    for (int i = 0; i < 200 && machine.status().state.kind != machine::GrblState::Idle; ++i) {
      written = turn(answer(written));
    }
    for (int i = 0; i < 5; ++i) written = turn(answer(written));
    unanswered = written;
    return greeted && machine.status().state.kind == machine::GrblState::Idle;
  }

  // Whether the controller receives a line holding `text` within a few
  // turns, its other lines answered.
  bool sends(std::string_view text) {
    std::string written = std::exchange(unanswered, {});
    for (int i = 0; i < 50; ++i) {
      written = turn(answer(written));
      if (written.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string answer(std::string_view written) const {
    switch (family) {
      case FirmwareFamily::Marlin: return answer_marlin(written);
      case FirmwareFamily::Smoothieware: return answer_smoothie(written);
      default: return answer_grbl(written);
    }
  }

  // A refusal's reason, empty when the job started.
  std::string start_job() {
    const auto prompt = machine.ask_confirmation(machine::ConfirmAction::StartJob);
    const auto started = machine.start_job(kJob, prompt.token, machine::ConfirmAction::StartJob, {});
    return started ? std::string() : started.error().text();
  }

  // One turn of the owner: bytes in, tick, bytes out.
  std::string turn(std::string_view bytes) {
    now += 7;
    machine.feed_bytes(bytes, now);
    machine.tick(now);
    std::string out = machine.flush_output();
    for (const auto& event : machine.take_events()) {
      if (std::holds_alternative<machine::event::ControllerGreeted>(event)) greeted = true;
    }
    return out;
  }

  FirmwareFamily family;
  machine::Machine machine;
  std::uint64_t now = 0;
  bool greeted = false;
  std::string unanswered;  // written by the driver in the last turn of a greeting
};

// Feeds the input in pieces whose sizes its bytes choose, with the
// driver's own writes between them; what must hold of every turn.
std::string feed_in_pieces(Driver& driver, const std::string& input) {
  std::size_t at = 0;
  for (int turns = 0; at < input.size(); ++turns) {
    const std::size_t piece = 1 + static_cast<unsigned char>(input[at]) % 97;
    const std::string out = driver.turn(std::string_view(input).substr(at, piece));
    at += piece;
    if (out.size() > kMaxTurnOutput) return fmt::format("{} bytes written in one turn", out.size());
    if (turns % 16 == 0) {
      (void)driver.machine.send_command("G0 X1");  // a command among the replies; may be refused
    }
  }
  // Time passes: the silence watch and the job's waits must end.
  for (int i = 0; i < 5; ++i) {
    driver.now += 2'000;
    driver.machine.tick(driver.now);
    if (driver.machine.flush_output().size() > kMaxTurnOutput) return "a flood after the input";
  }
  return {};
}

struct Door {
  std::string_view name;
  FirmwareFamily family;
  std::vector<std::string> (*samples)();
  std::vector<std::string> (*tokens)();
  std::uint64_t seed;
};

const Door kDoors[] = {
    {"GRBL family", FirmwareFamily::Grbl, grbl_samples, grbl_tokens, 3210},
    {"Marlin", FirmwareFamily::Marlin, marlin_samples, board_tokens, 3211},
    {"Smoothieware", FirmwareFamily::Smoothieware, smoothie_samples, board_tokens, 3212},
};

TEST(FuzzReplies, DriverAndTranslatorsTakeDamagedControllerAnswers) {
  vemro::testing::LanguageScope english("en");
  for (const Door& door : kDoors) {
    // The harness first: a clean greeting leaves the driver idle, and a
    // job starts.
    {
      Driver driver(door.family);
      ASSERT_TRUE(driver.greet()) << door.name;
      EXPECT_EQ(driver.start_job(), "") << door.name;
    }
    for (const bool job : {false, true}) {
      const fuzz::Budget budget = fuzz::Budget::of_door(door.seed + (job ? 100 : 0), 0.5);
      fuzz::Mutator mutator(door.samples(), door.tokens(), budget.seed);
      const std::string name = fmt::format("{} replies{}", door.name, job ? " during a job" : "");
      const fuzz::Rounds rounds = fuzz::run(name, budget, mutator, [&](const std::string& input) -> std::string {
        Driver driver(door.family);
        if (job && (!driver.greet() || !driver.start_job().empty())) return "the harness could not start a job";
        if (auto failure = feed_in_pieces(driver, input); !failure.empty()) return failure;
        // A controller that restarts is driven as before (its first line
        // ends whatever line the input left unfinished).
        driver.turn("\n");
        if (!driver.greet()) {
          return fmt::format("the driver did not take a fresh greeting after the input (greeted {}, state {})",
                             driver.greeted, static_cast<int>(driver.machine.status().state.kind));
        }
        if (driver.machine.job()) return "a job outlived the controller's restart";
        if (const auto sent = driver.machine.send_command("G0 X1.5"); !sent) {
          return "a command refused after the restart: " + sent.error().text();
        }
        if (!driver.sends("X1.5")) return "a command accepted after the restart never went out";
        return {};
      });
      EXPECT_EQ(rounds.failure, "");
      EXPECT_GT(rounds.count, static_cast<int>(mutator.samples().size())) << name;
      std::cout << "[ fuzz ] " << name << ": " << rounds.count << " inputs\n";
    }
  }
}

// The Duet translator: each record of the input (split at 0x1E) answers
// the oldest request the translator waits on; its first byte chooses the
// HTTP status or a transport failure. The driver sits on the translator's
// GRBL side, as in the Duet transport.
std::vector<std::string> duet_samples() {
  auto model = [](std::string_view key, std::string_view result) {
    return fmt::format(R"(2{{"key":"{}","flags":"d99vn","result":{}}})", key, result);
  };
  const std::string cycle =
      model("state", R"({"status":"idle","currentTool":0,"messageBox":null})") + "\x1e" +
      model("move", R"({"axes":[{"letter":"X","machinePosition":1,"userPosition":1,"workplaceOffsets":[0,5]},)"
                    R"({"letter":"Y","machinePosition":2,"userPosition":2},{"letter":"Z","machinePosition":-3.5,)"
                    R"("userPosition":-1.5}],"workplaceNumber":0,"speedFactor":1.0})") +
      "\x1e" + model("job", R"({"file":{"fileName":"0:/gcodes/vemro.gcode","size":120},"filePosition":60})") + "\x1e" +
      model("spindles", R"([{"current":12000,"state":"forward"}])") + "\x1e" + model("seqs", R"({"reply":3})");
  return {
      model("boards", R"([{"firmwareVersion":"3.5.1","shortName":"MB6HC"}])") + "\x1e" + cycle + "\x1e" +
          R"(2{"buff":255})" + "\x1e" + "2ok\n" + "\x1e" + cycle,
      R"(2{"err":0,"sessionKey":9,"sessionTimeout":8000,"boardType":"duet3"})"
      "\x1e"
      R"(4{"err":1})"
      "\x1e"
      "Fconnection refused\x1e"
      R"(2{"err":0})"
      "\x1e"
      R"(5)"
      "\x1e" +
          cycle,
      model("state", R"({"status":"processing","messageBox":{"mode":2,"seq":4,"title":"Tool","message":"T2"}})") +
          "\x1e" + model("state", R"({"status":"halted"})") + "\x1e" + "2Error: G0: bad command\n",
  };
}

std::vector<std::string> duet_tokens() {
  return {"\x1e",       "2",           "4",
          "5",          "F",           "{",
          "}",          "[",           "]",
          ",",          ":",           "\"",
          "null",       "\"status\":", "\"result\":",
          "\"key\":",   "\"axes\":",   "\"seqs\"",
          "\"reply\":", "\"err\":",    "\"sessionKey\":",
          "idle",       "processing",  "paused",
          "halted",     "busy",        "\"messageBox\":",
          "Error: ",    "Warning: ",   "\\u0000"};
}

std::string duet_round(const std::string& input) {
  duet::DuetBridge bridge("mot de passe");
  machine::Machine driver(options_of(FirmwareFamily::Duet));
  std::uint64_t now = 0;
  driver.on_link_open(now);
  std::deque<duet::DuetRequest> waiting;
  std::size_t at = 0;
  for (int turn = 0; turn < 4096 && (at < input.size() || turn < 8); ++turn) {
    now += 40;
    bridge.write(driver.flush_output(), now);
    bridge.tick(now);
    for (auto& request : bridge.take_requests()) waiting.push_back(std::move(request));
    if (waiting.size() > 256) return fmt::format("{} requests waiting for an answer", waiting.size());
    if (!waiting.empty() && at < input.size()) {
      const std::size_t end = std::min(input.find('\x1e', at), input.size());
      const std::string_view record = std::string_view(input).substr(at, end - at);
      at = end + 1;
      const duet::DuetRequest request = std::move(waiting.front());
      waiting.pop_front();
      const char kind = record.empty() ? '2' : record.front();
      const std::string body(record.empty() ? record : record.substr(1));
      if (kind == 'F') {
        bridge.handle_reply(request.id, duet::DuetFailed{body}, now);
      } else {
        const std::uint16_t status = kind == '4' ? 401 : kind == '5' ? 500 : kind == '3' ? 404 : 200;
        bridge.handle_reply(request.id, duet::DuetAnswered{status, body}, now);
      }
      bridge.pump();
    }
    const std::string replies = bridge.take_output();
    if (replies.size() > kMaxTurnOutput) return fmt::format("{} bytes of replies in one turn", replies.size());
    driver.feed_bytes(replies, now);
    driver.tick(now);
    driver.take_events();
    if (turn % 32 == 5) (void)driver.send_command("G0 X1");
  }
  return {};
}

TEST(FuzzReplies, DuetTranslatorTakesDamagedBoardAnswers) {
  vemro::testing::LanguageScope english("en");
  const fuzz::Budget budget = fuzz::Budget::of_door(3213, 1.0);
  fuzz::Mutator mutator(duet_samples(), duet_tokens(), budget.seed);
  const fuzz::Rounds rounds = fuzz::run("Duet answers", budget, mutator, duet_round);
  EXPECT_EQ(rounds.failure, "");
  EXPECT_GT(rounds.count, static_cast<int>(mutator.samples().size()));
  std::cout << "[ fuzz ] Duet answers: " << rounds.count << " inputs\n";
}

}  // namespace
}  // namespace vemro
