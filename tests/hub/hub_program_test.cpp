// The program's command line, start-up failures and kept files, seen from
// outside: exit statuses, the exact texts on each stream, the banner.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hub/hub_options.hpp"
#include "hub_process.hpp"
#include "raw_client.hpp"

namespace vemro::hub {
namespace {

using testing::Finished;
using testing::run_hub;
using testing::RunningHub;
using testing::TempFolder;

TEST(HubProgram, AnswersTheCommandLineWithTheUsageText) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // The first decisive argument sets the status: --aide before --bogus gives 0, --bogus before
  // --help gives 1. Either way the usage goes to the error stream and standard output stays empty.
  const Case cases[] = {
      {{"--help"}, 0},
      {{"--aide", "--bogus"}, 0},
      {{"--bogus", "--help"}, 1},
      {{"--ecoute", "+8080", "--ecoute", "-1"}, 1},
      {{"--ecoute", "65536"}, 1},
      {{"--ecoute", "80a"}, 1},
      {{"--ecoute", ""}, 1},
      {{"--vitesse-virtuelle", "-2"}, 1},
      {{"--vitesse-virtuelle", "inf"}, 1},
      {{"--vitesse-virtuelle", "NaN"}, 1},
      {{"--nom", "   "}, 1},
      {{"--langue", "en", "--bogus"}, 1},  // the usage stays French
      {{"--studio"}, 1},
  };
  for (const auto& c : cases) {
    const Finished finished = run_hub(c.arguments, {"LANG=en_US.UTF-8"});
    EXPECT_EQ(finished.status, c.status) << c.arguments.front();
    EXPECT_EQ(finished.err, usage_text()) << c.arguments.front();
    EXPECT_EQ(finished.out, "") << c.arguments.front();
  }
}

TEST(HubProgram, ReportsStartUpFailures) {
  TempFolder temp;
  // Three different failures: a readable profile whose controller is refused, a file that is
  // broken JSON, and a front-end folder that exists but has no index.html. The absent.json used
  // below is deliberately never written.
  temp.write("generic.json", R"({"name":"Routeur","firmware":"generic"})");
  temp.write("bad.json", "[1,");
  temp.write("studio/readme.txt", "no index");
  const std::string folder = temp.path().string();
  struct Case {
    std::vector<std::string> arguments;
    std::string lang;
    std::string err;
  };
  // LANG picks the language of the message, with "C" giving English, and --langue overrides it.
  // When --profil and --machine are both given, the error reported is the profile's, not the
  // unknown machine's.
  const Case cases[] = {
      {{"--code"},
       "fr_FR",
       "aucun code d'appairage gardé (service jamais démarré, ou lancez : sudo vemro-hub --code)\n"},
      {{"--code"}, "C", "no pairing code kept (service never started, or run: sudo vemro-hub --code)\n"},
      {{"--code", "--pendant"},
       "C",
       "no pairing code saved (service never started, or run: sudo vemro-hub --pendant)\n"},
      {{"--machine", "nulle-part"}, "fr_FR", "machine « nulle-part » absente du catalogue de Vemro\n"},
      {{"--machine", "nulle-part", "--langue", "en"},
       "fr_FR",
       "machine \u201cnulle-part\u201d is not in Vemro's catalog\n"},
      {{"--profil", folder + "/generic.json", "--machine", "nulle-part"},
       "fr_FR",
       "Vemro ne pilote pas ce contrôleur (Generic) : exportez le G-code et lancez-le depuis son logiciel\n"},
      {{"--profil", folder + "/bad.json"}, "fr_FR", folder + "/bad.json : fichier de machine illisible\n"},
      {{"--profil", folder + "/absent.json"}, "C", folder + "/absent.json : No such file or directory\n"},
      {{"--studio", folder + "/studio"}, "C", folder + "/studio: no Vemro Studio here (index.html missing)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // Every case gets a state folder inside the temporary one and port 0, so the result depends
    // neither on a code kept on this computer nor on a port already taken.
    arguments.insert(arguments.end(), {"--donnees", folder + "/state", "--ecoute", "0"});
    const Finished finished = run_hub(arguments, {"LANG=" + c.lang});
    EXPECT_EQ(finished.status, 1) << c.err;
    EXPECT_EQ(finished.err, c.err);
    EXPECT_EQ(finished.out, "") << c.err;
  }
  // All cases share this state folder, so this one check shows that none of the failed starts left
  // a code behind.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "state" / "code"));
}

TEST(HubProgram, RefusesAPortInUse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  // The rest of the address is zero, which means all interfaces and a port chosen by the system;
  // getsockname then tells which one.
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof any;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
  const std::string port = std::to_string(ntohs(any.sin_port));
  TempFolder data;
  // The socket must stay open until run_hub returns, or the port would be free again and the hub
  // could start.
  const Finished finished = run_hub({"--ecoute", port, "--donnees", data.path().string()}, {"LANG=fr_FR"});
  ::close(fd);
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.err, "port " + port + " indisponible : Address already in use\n");
  EXPECT_EQ(finished.out, "");
}

TEST(HubProgram, PrintsTheBannerAndKeepsTheCode) {
  // The spaces belong to the name and are printed as given, hence the two spaces on each side of
  // Atelier in the expected banner.
  RunningHub hub({"--nom", " Atelier "});
  ASSERT_TRUE(hub.started());
  const std::string code = hub.kept_code();
  ASSERT_EQ(code.size(), 8u);
  const std::string banner = "Vemro Link «  Atelier  » — réseau local, port " + std::to_string(hub.port()) +
                             "\nCode d'appairage : " + code +
                             "\nChaque démarrage (job, broche, reprise) se confirme sur l'appareil qui l'envoie ; "
                             "pause et arrêt toujours possibles.\n";
  // The main loop's first lines may follow at once.
  const std::string out = hub.wait_for_output("possibles.\n");
  // Only the start of the output is compared, which also requires that no line comes before the
  // banner.
  EXPECT_EQ(out.substr(0, banner.size()), banner);
  struct stat info {};
  ::stat((hub.data() / "code").c_str(), &info);
  // The mask drops the file type and keeps the permissions: only the owner may read or write the
  // code.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second process reads the code from the same folder while the hub is still running, and
  // prints it alone on its line.
  const Finished kept = run_hub({"--code", "--donnees", hub.data().string()});
  EXPECT_EQ(kept.status, 0);
  EXPECT_EQ(kept.out, code + "\n");
}

TEST(HubProgram, RunsWithACodeItCannotKeep) {
  // /dev/null is not a folder, so nothing can be created below it, whatever rights the test runs
  // with.
  RunningHub hub({"--donnees", "/dev/null/state"});
  ASSERT_TRUE(hub.started());
  const std::string out = hub.wait_for_output("(nouveau code au prochain démarrage)\n");
  // The match begins after the time of the log line, which changes from run to run.
  EXPECT_NE(out.find(" UTC] code d'appairage non gardé : aucun dossier d'état accessible (nouveau code au prochain "
                     "démarrage)\n"),
            std::string::npos)
      << out;
  // The hub must still answer requests, not just print its warning.
  EXPECT_EQ(testing::get(hub.port(), "/hub/v1/info").status, 200);
}

TEST(HubProgram, AdoptsAKeptCodeOrReplacesAnInvalidOne) {
  {
    TempFolder data;
    // Surrounding white space is dropped and letters are raised, so this file yields ABCD2345,
    // both in the banner and as the bearer code the hub accepts.
    data.write("code", " abcd2345\r\n");
    RunningHub hub({"--donnees", data.path().string()}, {"LANG=en_GB.UTF-8"});
    EXPECT_NE(hub.wait_for_output("ABCD2345\n").find("\nPairing code: ABCD2345\n"), std::string::npos) << hub.output();
    EXPECT_EQ(testing::get(hub.port(), "/hub/v1/status", {{"Authorization", "Bearer ABCD2345"}}).status, 200);
  }
  TempFolder data;
  // Differs from the accepted code above only in its last character, a letter O instead of 5, and
  // that is enough to have it replaced.
  data.write("code", "ABCD234O");
  RunningHub hub({"--donnees", data.path().string()});
  // Read from the file after start-up, so the new code must have been written over the invalid one
  // as well as shown in the banner.
  const std::string code = hub.kept_code();
  EXPECT_NE(code, "ABCD234O");
  EXPECT_NE(hub.wait_for_output(code).find("Code d'appairage : " + code), std::string::npos) << code << hub.output();
}

TEST(HubProgram, ServesTheFrontEndAndNamesItInTheBanner) {
  TempFolder studio;
  studio.write("index.html", "<p>studio</p>");
  studio.write("pendant.html", "<p>pendant</p>");
  // The computer's name is cut at its first dot before .local is added: Atelier.Bois becomes
  // Atelier.local, with its capital kept.
  RunningHub hub({"--studio", studio.path().string()}, {"LANG=en_US.UTF-8", "COMPUTERNAME=Atelier.Bois"});
  ASSERT_TRUE(hub.started());
  const std::string port = std::to_string(hub.port());
  // This text ends the last line checked below, so both addresses have arrived once it is found.
  const std::string out = hub.wait_for_output("--pendant\n");
  EXPECT_NE(out.find("\nVemro Studio: http://Atelier.local:" + port +
                     "/\nMobile pendant (phone, tablet): "
                     "http://Atelier.local:" +
                     port + "/pendant \u2014 QR code: vemro-hub --pendant\n"),
            std::string::npos)
      << out;
  // This request carries no Authorization header, and the body is compared whole: a field added,
  // removed or reordered fails the test. Without --nom, the default name appears.
  EXPECT_EQ(testing::get(hub.port(), "/hub/v1/info").body,
            R"({"api":1,"confirm":"client","headless":true,"name":"Vemro Link","pendant":true,"service":"vemro-hub"})");
}

}  // namespace
}  // namespace vemro::hub
