// scripts/run hands the hub program its arguments, completed: the
// simulated machine unless they say where the machine is, the user's state
// folder unless they name one. What the script reads from them (does the
// hub serve, on which port, with which state folder, on the simulated
// machine?) must be what the program's own command line makes of them.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vemro::hub
