// The small text rules of the hub: console stamps, cleaned names, host
// labels, the language of the environment, client identities, queries and
// the banner.

#include <gtest/gtest.h>

#include "hub/console.hpp"
#include "base/control_text.hpp"
#include "hub/front_end.hpp"
#include "hub/host_label.hpp"
#include "hub/api_answer.hpp"
#include "hub/hub_program.hpp"
#include "hub/router.hpp"
#include "json/value.hpp"
#include "support/language_scope.hpp"

namespace vemro::hub {
namespace {

using http_server::HttpAnswer;
using http_server::HttpRequest;

TEST(HubTexts, StampsConsoleLines) {
  EXPECT_EQ(console::stamped("machine connectée", 7 * 3600 + 5 * 60 + 9), "[07:05:09 UTC] machine connectée");
  // Whole days drop out, so three days and 59 seconds read 00:00:59; the space after the bracket
  // stays even when there is no text.
  EXPECT_EQ(console::stamped("", 86'400 * 3 + 59), "[00:00:59 UTC] ");
  // A time before zero is held at midnight instead of wrapping back to 23:59:55.
  EXPECT_EQ(console::stamped("x", -5), "[00:00:00 UTC] x");
  // The literal is cut after \x7f because a hex escape takes in the hex digits that follow it, and
  // the c would become part of it. C2 85 is one control character, U+0085, so it gives one
  // replacement mark, not two.
  EXPECT_EQ(base::replace_control_characters("a\nb\x1b[2J\x7f"
                                             "c\xC2\x85"
                                             "é"),
            "a\uFFFDb\uFFFD[2J\uFFFDc\uFFFDé");
  // The UTF-8 bytes of ☃ are E2 98 83; a check that went byte by byte would take the last two for
  // control characters.
  EXPECT_FALSE(base::has_control_character("Atelier é ☃"));
}

TEST(HubTexts, MakesHostLabels) {
  struct Case {
    const char* name;
    const char* label;
  };
  // A label ends at the first dot, spaces and apostrophes turn into hyphens, and accented letters
  // and hyphens at either end go. If nothing remains, as with "--", the fallback is used.
  const Case cases[] = {{"Atelier.Bois", "Atelier"}, {"Poste de l'atelier", "Poste-de-l-atelier"},
                        {"--", "vemro-link"},        {"", "vemro-link"},
                        {"Scie-ù", "Scie"},          {"ù-x-é", "x"}};
  for (const auto& c : cases) EXPECT_EQ(announce::host_label(c.name), c.label) << c.name;
}

TEST(HubTexts, TakesTheLanguageFromTheEnvironment) {
  using Env = std::optional<std::string>;
  struct Case {
    Env lc_all;
    Env lang;
    std::string_view language;
  };
  // LC_ALL wins over LANG if it is usable: C gives English despite a French LANG, while an empty
  // value or the invalid UTF-8 byte FF lets LANG decide. Case matters, so FR falls to English.
  const Case cases[] = {
      {std::nullopt, "fr_FR.UTF-8", "fr"},
      {"", "fr_CA", "fr"},
      {"C", "fr_FR", "en"},
      {std::nullopt, "de_DE", "en"},
      {std::nullopt, "FR", "en"},
      {std::nullopt, std::nullopt, "en"},
      {"fr", "en_US", "fr"},
      {"\xFF", "fr_BE", "fr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_from_environment(c.lc_all, c.lang), c.language) << c.lang.value_or("-");
  }
}

TEST(HubTexts, NamesTheClient) {
  HttpRequest request;
  request.peer = "192.168.1.9";
  EXPECT_EQ(ClientIdentity::from_request(request), (ClientIdentity{"192.168.1.9", "192.168.1.9", "192.168.1.9"}));
  request.device = std::string(90, 'd');
  // A name of nothing but spaces counts as missing, hence the peer address again below.
  request.client = "   ";
  const ClientIdentity identity = ClientIdentity::from_request(request);
  EXPECT_EQ(identity.device_id, std::string(80, 'd'));
  EXPECT_EQ(identity.device_name, "192.168.1.9");
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  // The 100 letters are 200 bytes; the cut counts characters, so 80 * 2 = 160 bytes remain and no
  // letter is split.
  request.client = accents;
  EXPECT_EQ(ClientIdentity::from_request(request).device_name.size(), 160u);  // 80 characters
}

TEST(HubTexts, ReadsQueriesAndPaths) {
  // The value is percent-decoded, and the first of two equal keys wins.
  EXPECT_EQ(service::query_value("/v?a=1&since=%2B4&since=9", "since"), "+4");
  EXPECT_EQ(service::query_value("/v?since&since=3", "since"), "3");
  EXPECT_EQ(service::query_value("/v?a=1", "since"), std::nullopt);
  EXPECT_EQ(service::query_value("/v", "since"), std::nullopt);
  EXPECT_EQ(service::query_value("http://127.0.0.1/v?since=3", "since"), "3");
  // An absolute-form target is read from its path on.
  struct PathCase {
    const char* target;
    const char* path;
  };
  // An http or https target loses its scheme and host whatever their case, and a missing path
  // becomes "/". Other schemes and a leading "//" are returned unchanged.
  const PathCase paths[] = {
      {"/hub/v1/view?since=2#x", "/hub/v1/view"},
      {"http://127.0.0.1/hub/v1/stop", "/hub/v1/stop"},
      {"HTTPS://vemro.local:46590/hub/v1/view?since=2", "/hub/v1/view"},
      {"http://127.0.0.1", "/"},
      {"http://127.0.0.1?since=2", "/"},
      {"http://user@host#top", "/"},
      {"ftp://host/hub/v1/stop", "ftp://host/hub/v1/stop"},
      {"//host/hub/v1/stop", "//host/hub/v1/stop"},
  };
  for (const auto& c : paths) EXPECT_EQ(service::path_of(c.target), c.path) << c.target;
  // A plus sign is not read as a space, and the cut-off escape %4 is kept as it came.
  EXPECT_EQ(service::percent_decode("%C3%A9+%4"), "é+%4");
  EXPECT_EQ(content_type_for("webmanifest"), "application/manifest+json");
  EXPECT_EQ(content_type_for(""), "application/octet-stream");
}

TEST(HubTexts, MakesAnswers) {
  const HttpAnswer error = service::error_response(409, "déjà pris");
  EXPECT_EQ(error, (HttpAnswer{R"({"error":"déjà pris"})", "application/json", 409, true, std::nullopt}));
  EXPECT_EQ(service::json_response(204, vemro::json::Value{{"a", 1}}).body, "");
}

TEST(HubTexts, WritesTheBannerInBothLanguages) {
  {
    vemro::testing::LanguageScope french("fr");
    EXPECT_EQ(banner_lines("Atelier", 46590, "ABCD2345", true, true, "poste"),
              (std::vector<std::string>{
                  "Vemro Link « Atelier » — réseau local, port 46590",
                  "Code d'appairage : ABCD2345",
                  "Chaque démarrage (job, broche, reprise) se confirme sur l'appareil qui l'envoie ; pause et arrêt "
                  "toujours possibles.",
                  "Vemro Studio : http://poste.local:46590/",
                  "Pendant mobile (téléphone, tablette) : http://poste.local:46590/pendant — QR code : vemro-hub "
                  "--pendant",
              }));
  }
  vemro::testing::LanguageScope english("en");
  // With both flags false the two address lines go, and the host name passed appears nowhere.
  EXPECT_EQ(banner_lines("Atelier", 8080, "ABCD2345", false, false, "poste"),
            (std::vector<std::string>{
                "Vemro Link \u201cAtelier\u201d \u2014 local network, port 8080",
                "Pairing code: ABCD2345",
                "Every start (job, spindle, resume) is confirmed on the device that sends it; pause and stop always "
                "possible.",
            }));
}

}  // namespace
}  // namespace vemro::hub
