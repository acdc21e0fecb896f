// scripts/run hands the hub program its arguments, completed: the
// simulated machine unless they say where the machine is, the user's state
// folder unless they name one. What the script reads from them (does the
// hub serve, on which port, with which state folder, on the simulated
// machine?) must be what the program's own command line makes of them; the
// lines it prints to try the hub must run as printed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "hub/bash_run.hpp"
#include "hub/hub_options.hpp"
#include "hub_process.hpp"
#include "paired_device.hpp"

namespace vemro::hub {
namespace {

// What the script's argument reading gives.
struct Completed {
  bool serves = false;
  bool simulated = false;
  std::string port;
  std::string state;
  std::vector<std::string> arguments;
};

// Runs the script's argument reading in bash with only the environment
// given; every value it sets comes back on a line of its own.
Completed complete(const std::vector<std::string>& given, const std::vector<std::string>& environment) {
  static const std::string kReader = R"(. "$0" && vemro_hub_arguments "$@" &&
printf '%s\n' "$vemro_serves" "$vemro_simulated" "$vemro_port" "$vemro_state" && printf '%s\n' "${vemro_arguments[@]}")";
  std::vector<std::string> arguments = {VEMRO_SOURCE_ROOT "/scripts/hub_arguments.sh"};
  arguments.insert(arguments.end(), given.begin(), given.end());
  const std::string text = testing::run_bash(kReader, arguments, environment).out;

  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (lines.size() < 4) return {};
  return Completed{lines[0] == "yes", lines[1] == "yes", lines[2], lines[3], {lines.begin() + 4, lines.end()}};
}

// What scripts/run prints before it starts the hub that listens on `port`
// with the state folder `state`.
std::string run_hints(const std::string& port, const std::string& state) {
  static const std::string kPrinter = R"(. "$0" && vemro_run_hints "the simulated machine" "$1" "$2")";
  return testing::run_bash(kPrinter, {VEMRO_SOURCE_ROOT "/scripts/run_hints.sh", port, state}, {"PATH=/usr/bin:/bin"})
      .out;
}

// The curl lines of the hints, each as a reader pastes it, for the hub on
// `port` (the hints were printed for the default port, 46590).
std::vector<std::string> curl_lines(const std::string& hints, std::uint16_t port) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = hints.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = hints.substr(start, end - start);
    if (!line.starts_with("  curl ")) continue;
    lines.push_back(std::regex_replace(line, std::regex("127\\.0\\.0\\.1:46590"), "127.0.0.1:" + std::to_string(port)));
  }
  return lines;
}

// Runs a printed line in bash; its output must be one JSON answer that ends
// with a line feed, as the terminal then shows it.
nlohmann::json answer_of(const std::string& line) {
  const testing::BashRun ran = testing::run_bash(line, {"hint"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(ran.status, 0) << line << "\n" << ran.out;
  EXPECT_TRUE(ran.out.ends_with("}\n")) << line << "\n" << ran.out;
  return nlohmann::json::parse(ran.out, nullptr, false);
}

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

TEST(RunScript, CompletesTheArgumentsAsTheProgramReadsThem) {
  const std::string state = "/home/atelier/.local/state/vemro-hub";
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> program;  // empty: the arguments as given
    bool serves;
  };
  const Case cases[] = {
      {{}, {"--virtuelle", "--donnees", state}, true},
      {{"--langue", "en"}, {"--langue", "en", "--virtuelle", "--donnees", state}, true},
      {{"--ecoute", "46591"}, {"--ecoute", "46591", "--virtuelle", "--donnees", state}, true},
      {{"--ecoute", "+08080"}, {"--ecoute", "+08080", "--virtuelle", "--donnees", state}, true},
      {{"--ecoute", "0"}, {"--ecoute", "0", "--virtuelle", "--donnees", state}, true},
      {{"--sans-annonce", "--ignorer", "/dev/ttyACM0"},
       {"--sans-annonce", "--ignorer", "/dev/ttyACM0", "--virtuelle", "--donnees", state},
       true},
      // A value is the next argument, even one that looks like an option.
      {{"--nom", "--port"}, {"--nom", "--port", "--virtuelle", "--donnees", state}, true},
      {{"--port", "/dev/ttyUSB0"}, {"--port", "/dev/ttyUSB0", "--donnees", state}, true},
      {{"--reseau", "192.168.1.9:23"}, {"--reseau", "192.168.1.9:23", "--donnees", state}, true},
      {{"--vitesse-virtuelle", "4"}, {"--vitesse-virtuelle", "4", "--donnees", state}, true},
      {{"--reseau", "cnc.local", "--virtuelle"}, {"--reseau", "cnc.local", "--virtuelle", "--donnees", state}, true},
      {{"--donnees", "/srv/vemro"}, {"--donnees", "/srv/vemro", "--virtuelle"}, true},
      {{"--code"}, {"--code", "--virtuelle", "--donnees", state}, false},
      // What the program answers with its usage goes to it unchanged.
      {{"--port=/dev/ttyUSB0"}, {}, false},
      {{"--ecoute", "65536"}, {}, false},
      {{"--ecoute", "80a"}, {}, false},
      {{"--langue"}, {}, false},
      {{"--help", "--bogus"}, {}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& argument : c.given) shown += argument + " ";
    const Completed completed = complete(c.given, {"HOME=/home/atelier"});
    const auto& program = c.program.empty() ? c.given : c.program;
    EXPECT_EQ(completed.arguments, program) << shown;
    EXPECT_EQ(completed.serves, c.serves) << shown;

    const auto parsed = parse_command_line(views_of(completed.arguments));
    if (!parsed || std::holds_alternative<HelpRequest>(*parsed)) {
      EXPECT_FALSE(completed.serves) << shown;
      continue;
    }
    const auto& options = std::get<HubOptions>(*parsed);
    EXPECT_EQ(completed.serves, !options.code_mode && !options.pendant_mode) << shown;
    EXPECT_EQ(completed.simulated, std::holds_alternative<VirtualTarget>(options.target)) << shown;
    EXPECT_EQ(completed.port, options.listen_port == 0 ? "" : std::to_string(options.listen_port)) << shown;
    EXPECT_EQ(completed.state, options.data_folder.value_or("").string()) << shown;
  }
}

TEST(RunScript, TakesTheStateFolderFromXdgStateHome) {
  const Completed completed = complete({}, {"HOME=/home/atelier", "XDG_STATE_HOME=/var/lib/atelier"});
  EXPECT_EQ(completed.state, "/var/lib/atelier/vemro-hub");
  EXPECT_EQ(completed.arguments, (std::vector<std::string>{"--virtuelle", "--donnees", "/var/lib/atelier/vemro-hub"}));
}

// `scripts/run --langue en`: the hub speaks English and drives the
// simulated machine.
TEST(RunScript, StartsTheHubOnTheSimulatedMachine) {
  testing::TempFolder home;
  const Completed completed = complete({"--langue", "en"}, {"HOME=" + home.path().string()});
  testing::RunningHub hub(completed.arguments);
  ASSERT_TRUE(hub.started());
  // The banner's lines after the port's may come a moment later.
  const std::string banner = hub.wait_for_output("Pairing code: ");
  EXPECT_NE(banner.find("Pairing code: "), std::string::npos) << banner;
  EXPECT_EQ(hub.data(), home.path() / ".local/state/vemro-hub");
  const testing::PairedDevice device(hub, "atelier-pc");
  const auto status = device.status_until([](nlohmann::json& s) { return s["link"] == "connected"; });
  EXPECT_EQ(status["virtual"], true) << status.dump();
}

// `scripts/run --langue en` on a state folder never used: the lines it
// prints before the hub starts run as printed once it has, the pairing
// code read from the folder where the hub keeps it.
TEST(RunScript, ItsPrintedLinesRunAsPrinted) {
  testing::TempFolder home;
  const Completed completed = complete({"--langue", "en"}, {"HOME=" + home.path().string()});
  const std::string hints = run_hints("46590", completed.state);
  EXPECT_NE(hints.find("its pairing code is kept in " + completed.state + "/code."), std::string::npos) << hints;
  std::vector<std::string> arguments = completed.arguments;
  arguments.insert(arguments.end(), {"--vitesse-virtuelle", "20"});
  testing::RunningHub hub(arguments, testing::kEnglish);
  ASSERT_TRUE(hub.started());
  hub.wait_for_output("Pairing code: ");
  const std::vector<std::string> lines = curl_lines(hints, hub.port());
  ASSERT_EQ(lines.size(), 2u) << hints;
  EXPECT_EQ(answer_of(lines[0]).value("service", ""), "vemro-hub") << lines[0];
  // A refused code would answer {"error": …} without the machine's keys.
  EXPECT_TRUE(answer_of(lines[1]).contains("link")) << lines[1];
}

// A state folder that cannot be written (a file stands where a parent folder
// should be): no cat line that would fail, the code is said to be in the
// banner only, and the status line runs with it.
TEST(RunScript, SaysTheCodeIsInTheBannerOnlyWhenTheStateFolderCannotBeWritten) {
  testing::TempFolder home;
  home.write("plain-file", "not a folder\n");
  const std::string state = (home.path() / "plain-file" / "vemro-hub").string();
  const std::string hints = run_hints("46590", state);
  EXPECT_EQ(hints.find("cat "), std::string::npos) << hints;
  EXPECT_NE(hints.find("Its state folder " + state + " cannot be written:\nits pairing code is only in its banner "
                       "this time (CODE below)"),
            std::string::npos)
      << hints;

  testing::RunningHub hub({"--langue", "en", "--vitesse-virtuelle", "20", "--donnees", state}, testing::kEnglish);
  ASSERT_TRUE(hub.started());
  // The banner's lines after the port's may come a moment later: up to
  // the one after the code's.
  const std::string output = hub.wait_for_output("Every start");
  EXPECT_NE(output.find("pairing code not kept: no state folder available"), std::string::npos) << output;
  std::smatch code;
  ASSERT_TRUE(std::regex_search(output, code, std::regex("Pairing code: ([0-9A-Z]{8})\n"))) << output;
  const std::vector<std::string> lines = curl_lines(hints, hub.port());
  ASSERT_EQ(lines.size(), 2u) << hints;
  EXPECT_EQ(answer_of(lines[0]).value("service", ""), "vemro-hub") << lines[0];
  const std::string status_line = std::regex_replace(lines[1], std::regex("Bearer CODE"), "Bearer " + code[1].str());
  EXPECT_TRUE(answer_of(status_line).contains("link")) << status_line;
}

}  // namespace
}  // namespace vemro::hub
