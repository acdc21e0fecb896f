/*
 * Checks the command-line parser in process, without starting the program: which argument lists it
 * refuses, which ask for help, and what the accepted ones yield. Cases go through parse, which
 * gives the raw result, or through options_of, which unwraps it for comparison. Comparing whole
 * targets covers both the kind of machine link chosen and its contents.
 */
#include "hub/hub_options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vemro::hub {
namespace {

std::expected<CommandLine, UsageError> parse(std::vector<std::string_view> arguments) {
  return parse_command_line(arguments);
}

HubOptions options_of(std::vector<std::string_view> arguments) {
  const auto parsed = parse(std::move(arguments));
  // A refusal or a help request fails the test here but still gives back default options, so the
  // caller's comparison runs on instead of reading a value that is not held.
  EXPECT_TRUE(parsed && std::holds_alternative<HubOptions>(*parsed));
  return parsed && std::holds_alternative<HubOptions>(*parsed) ? std::get<HubOptions>(*parsed) : HubOptions{};
}

TEST(HubOptions, RefusesWhatIsNotAnOptionOrAValue) {
  const std::vector<std::vector<std::string_view>> refused = {
      {"--ecoute", "-1"},
      {"--ecoute", "65536"},
      {"--ecoute", "80a"},
      {"--ecoute", ""},
      {"--ecoute", "+"},
      {"--ecoute"},
      {"--vitesse-virtuelle", "-2"},
      {"--vitesse-virtuelle", "inf"},
      {"--vitesse-virtuelle", "NaN"},
      {"--vitesse-virtuelle", "1,5"},
      {"--vitesse-virtuelle", ""},
      {"--nom", "   "},
      {"--nom", ""},
      {"--bogus"},
      {"virtuelle"},
      {"--Port", "x"},
      {"--bogus", "--help"},
      {"--port"},
      {"--nom", "\xFF"},
  };
  for (const auto& arguments : refused) {
    EXPECT_FALSE(parse(arguments).has_value()) << arguments.front() << " " << arguments.back();
  }
  // Arguments are read from left to right and the first decisive one settles the result: --help
  // before --bogus asks for help, while --bogus before --help is refused above.
  for (const std::vector<std::string_view>& help :
       {std::vector<std::string_view>{"--help", "--bogus"}, {"-h"}, {"--aide"}, {"--ecoute", "1", "--help"}}) {
    const auto parsed = parse(help);
    EXPECT_TRUE(parsed && std::holds_alternative<HelpRequest>(*parsed)) << help.front();
  }
}

TEST(HubOptions, ReadsValuesAndTheLastRepeatedOptionWins) {
  // A plus sign is accepted before digits, though a lone "+" is refused above.
  EXPECT_EQ(options_of({"--ecoute", "+8080"}).listen_port, 8080);
  EXPECT_EQ(options_of({"--ecoute", "1", "--ecoute", "65535"}).listen_port, 65535);
  EXPECT_EQ(options_of({"--ecoute", "0"}).listen_port, 0);
  EXPECT_EQ(options_of({"--nom", " Atelier "}).name, " Atelier ");
  EXPECT_EQ(options_of({"--nom", "--help"}).name, "--help");  // a value is taken as it is
  EXPECT_EQ(options_of({"--langue", "en", "--langue", "fr"}).language, "fr");
  EXPECT_EQ(options_of({}), HubOptions{});

  struct Case {
    std::vector<std::string_view> arguments;
    MachineTarget target;
  };
  // The last option that picks a target wins, whatever kind came before. Ignored ports add up
  // instead, from either side of --port, and appear in a serial target only: with --reseau they
  // leave no trace.
  const Case cases[] = {
      {{"--vitesse-virtuelle", "0"}, VirtualTarget{0.0}},
      {{"--vitesse-virtuelle", "-0"}, VirtualTarget{0.0}},
      {{"--vitesse-virtuelle", "+2.5e1"}, VirtualTarget{25.0}},
      {{"--virtuelle"}, VirtualTarget{1.0}},
      {{"--ignorer", "/dev/ttyACM0", "--port", "/dev/ttyUSB0", "--ignorer", "/dev/ttyS1"},
       SerialTarget{"/dev/ttyUSB0", {"/dev/ttyACM0", "/dev/ttyS1"}}},
      {{"--ignorer", "/dev/ttyACM0"}, SerialTarget{std::nullopt, {"/dev/ttyACM0"}}},
      {{"--ignorer", "/dev/ttyACM0", "--reseau", "10.0.0.5:23"}, NetworkTarget{"10.0.0.5:23"}},
      {{"--reseau", "10.0.0.5", "--port", "COM3"}, SerialTarget{"COM3", {}}},
      {{"--port", "COM3", "--virtuelle"}, VirtualTarget{1.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(options_of(c.arguments).target, c.target) << c.arguments.front();
}

TEST(HubOptions, UsageTextIsFrenchAndExact) {
  // The width of "usage : vemro-hub " (8 + 10 characters), so that the continuation lines align
  // under the first bracket.
  const std::string spaces(18, ' ');
  EXPECT_EQ(usage_text(),
            "usage : vemro-hub [--port <port série> | --reseau <hôte[:port]> | --virtuelle | --vitesse-virtuelle "
            "<n>]\n" +
                spaces +
                "[--ignorer <port série réservé à un autre appareil>]\xE2\x80\xA6 [--profil <machine.json> | "
                "--machine <identifiant>]\n" +
                spaces + "[--ecoute 46590] [--nom \"Vemro Link\"] [--studio <dossier>] [--sans-annonce]\n" + spaces +
                "[--donnees <dossier>] [--langue fr|en]\n       vemro-hub --code\n"
                "       vemro-hub --pendant [--ecoute 46590]\n");
}

}  // namespace
}  // namespace vemro::hub
