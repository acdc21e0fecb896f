// GET and PUT /hub/v1/profile against the hub state: what is shown, and
// what a client's profile must be to wait for the main loop.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "memory_machine.hpp"
#include "support/language_scope.hpp"

namespace vemro::hub {
namespace {

using http_server::HttpAnswer;
using http_server::HttpRequest;

using nlohmann::json;

// A password set on the profile must come out as an empty string with its key still there, so a
// client can tell the field exists without reading it.
TEST(ProfileAnswers, ShowTheProfileInForceWithoutItsPassword) {
  HubState state("Vemro Link", "Vemro Link", true, 1);
  auto duet = profiles::DeviceProfile::for_firmware(profiles::Firmware::duet_rrf);
  duet.name = "Duet";
  duet.connection = profiles::Connection{profiles::Connection::Http{"duet.local", profiles::Secret("s3cret")}};
  state.set_profile(duet, std::nullopt);
  const json shown = service::profile_json(state);
  EXPECT_EQ(shown["name"], "Duet");
  EXPECT_EQ(shown["connection"], json::parse(R"({"type":"http","host":"duet.local","password":""})"));

  // A link set afterwards brings its own profile: the same state then shows “Liée” and no longer
  // the Duet.
  auto linked = profiles::DeviceProfile::builtin_3018();
  linked.name = "Liée";
  state.set_link(testing::memory_link(linked), std::nullopt);
  EXPECT_EQ(service::profile_json(state)["name"], "Liée");
}

TEST(ProfileAnswers, HandAProfileToTheMainLoopOnlyWhenItCanBeDriven) {
  vemro::testing::LanguageScope english("en");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // A name that every status repeats holds no more than a file name.
  const auto named = [](std::size_t bytes) {
    return R"({"name":")" + std::string(bytes, 'n') + R"(","firmware":"grbl"})";
  };
  // An empty answer marks a refusal whose wording is checked only loosely, at the end of the loop.
  // The two named() rows sit on both sides of the limit: 255 bytes pass, 256 do not.
  const Case cases[] = {
      {R"({"name":"Routeur","firmware":"grbl"})", 202, R"({"profile":"Routeur"})"},
      {R"({"name":"Duet","firmware":"duet_rrf"})", 202, R"({"profile":"Duet"})"},
      {R"({"name":"M","firmware":"mach3"})", 400,
       R"({"error":"Vemro does not drive this controller (Mach3): export the G-code and run it from its own software"})"},
      {R"({"name":"M","firmware":"generic"})", 400, ""},
      {R"({"name":"R"} x)", 400, ""},
      {R"({"name":5})", 400, ""},
      {named(255), 202, R"({"profile":")" + std::string(255, 'n') + R"("})"},
      {named(256), 400, R"({"error":"invalid value: name, the profile's name, must hold at most 255 bytes"})"},
  };
  for (const auto& c : cases) {
    // A fresh state for each body, so that the pending profile and the log lines read below can
    // only come from this request.
    HubState state("Vemro Link", "Vemro Link", true, 1);
    const HttpAnswer answer = service::put_profile(state, "Tablette", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.body;
    }
    // Taken as the main loop would take it: a profile waits exactly when the answer was 202, and a
    // refused one leaves nothing behind.
    const auto pending = state.take_pending_profile();
    EXPECT_EQ(pending.has_value(), c.status == 202) << c.body;
    const auto log = state.take_log_lines();
    if (c.status == 202) {
      // ASSERT, because front() below needs a line to exist.
      ASSERT_EQ(log.size(), 1u) << c.body;
      EXPECT_TRUE(log.front().ends_with("] profile \u201c" + pending->name + "\u201d sent by Tablette")) << log.front();
    } else {
      EXPECT_TRUE(log.empty()) << c.body;
      // A refusal without an expected text must either say that Vemro does not drive the
      // controller or begin as an unreadable profile.
      if (c.answer.empty() && answer.body.find("Vemro does not") == std::string::npos) {
        EXPECT_TRUE(answer.body.starts_with(R"({"error":"unreadable machine profile: )")) << answer.body;
      }
    }
  }
}

TEST(ProfileAnswers, WaitForTheJobToEndAndForTheHeadlessHub) {
  vemro::testing::LanguageScope french("fr");
  const std::string body = R"({"name":"Neuve"})";
  HubState state("Vemro Link", "Vemro Link", true, 1);
  // A job object in the status makes the hub refuse; the same body passes once a later tick
  // carries a null job, with no other change to the state.
  state.tick({{"link", "connected"}, {"job", {{"file", "piece.nc"}}}}, 1);
  EXPECT_EQ(service::put_profile(state, "Tablette", body).body,
            R"({"error":"un job est en cours : changez de machine une fois le job terminé"})");
  state.tick({{"link", "connected"}, {"job", nullptr}}, 2);
  EXPECT_EQ(service::put_profile(state, "Tablette", body).status, 202);

  // With false as third argument the profile cannot be set by a client, even with no job running,
  // and nothing is left pending.
  HubState shown("Vemro Link", "Vemro Link", false, 1);
  EXPECT_EQ(service::put_profile(shown, "Tablette", body).body,
            R"({"error":"le profil de la machine se règle sur l'ordinateur qui la partage"})");
  EXPECT_EQ(shown.take_pending_profile(), std::nullopt);
}

}  // namespace
}  // namespace vemro::hub
