// The running hub and its machine, seen from outside: what status and view
// show with no machine, with the simulated controller and across a lost
// link, and the profile a client sends, kept across a restart.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "codec/profile_json.hpp"
#include "hub_process.hpp"
#include "raw_client.hpp"
#include "support/language_scope.hpp"
#include "support/pseudo_terminal.hpp"

namespace vemro::hub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Headers;
using testing::Reply;
using testing::RunningHub;
using testing::TempFolder;
using Clock = std::chrono::steady_clock;

using testing::kEnglish;

Reply call(const RunningHub& hub, std::string_view method, std::string_view target, std::string_view body = {}) {
  return testing::round_trip(hub.port(),
                             testing::request_text(method, target, {{"Authorization", hub.bearer()}}, body));
}

json get_json(const RunningHub& hub, std::string_view target) { return json::parse(call(hub, "GET", target).body); }

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls the view with the last number seen, as a client does, and checks
// that every entry comes once: each poll brings exactly the entries
// numbered since the previous one.
class ViewReader {
 public:
  explicit ViewReader(const RunningHub& hub) : hub_(hub) {}

  json poll() {
    json view = get_json(hub_, "/hub/v1/view?since=" + std::to_string(seen_));
    const std::uint64_t seq = view["seq"];
    const std::size_t got = view["console"].size() + view["events"].size() + view["incidents"].size();
    EXPECT_EQ(got, seq - seen_) << "since " << seen_;
    for (const auto& event : view["events"]) events_.push_back(event);
    for (const auto& line : view["console"]) console_.push_back(line["text"]);
    seen_ = seq;
    return view;
  }

  // Polls until the view satisfies `done`, at most 10 s.
  json poll_until(const std::function<bool(const json&)>& done) {
    const auto limit = Clock::now() + 10s;
    json view = poll();
    while (!done(view) && Clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
      view = poll();
    }
    EXPECT_TRUE(done(view)) << view.dump();
    return view;
  }

  std::size_t events_of(std::string_view kind) const {
    return std::count_if(events_.begin(), events_.end(), [&](const json& e) { return e["kind"] == kind; });
  }

 private:
  const RunningHub& hub_;
  std::uint64_t seen_ = 0;
  std::vector<json> events_;
  std::vector<std::string> console_;
};

TEST(HubMachine, ShowsThatNoUsbMachineIsThere) {
  RunningHub hub({}, kEnglish);
  ASSERT_TRUE(hub.started());
  const std::string line =
      "machine not reachable yet: no USB CNC (plug the machine in, or --port) (new attempt every 5 s)";
  const std::string output = hub.wait_for_output(line);
  EXPECT_EQ(count_of(output, line), 1u) << output;
  const json status = get_json(hub, "/hub/v1/status");
  EXPECT_EQ(status["link"], "connecting");
  EXPECT_EQ(status["error"], "no USB CNC (plug the machine in, or --port)");
  const json view = get_json(hub, "/hub/v1/view");
  EXPECT_EQ(view["link"], "connecting");
  EXPECT_EQ(view["error"], status["error"]);
}

TEST(HubMachine, NumbersTheViewOfTheSimulatedControllerWithoutGaps) {
  RunningHub hub({"--virtuelle"}, kEnglish);
  ASSERT_TRUE(hub.started());
  EXPECT_NE(hub.wait_for_output("machine connected: Virtual CNC (profile").find("machine connected"),
            std::string::npos);
  ViewReader reader(hub);
  reader.poll_until([](const json& v) { return v["link"] == "connected" && v["travel"].is_array(); });
  const json status = get_json(hub, "/hub/v1/status");
  EXPECT_EQ(status["link"], "connected");
  EXPECT_EQ(status["virtual"], true);
  EXPECT_EQ(status["target"], "Virtual CNC");
  for (int i = 0; i < 5; ++i) reader.poll();
  EXPECT_EQ(reader.events_of("opened"), 1u);
  EXPECT_EQ(reader.events_of("settings_checked"), 1u);

  // The emergency stop reaches the connected machine.
  const Reply stop = testing::round_trip(
      hub.port(),
      testing::request_text("POST", "/hub/v1/stop", {{"Authorization", hub.bearer()}, {"X-Vemro-Client", "Tablette"}}));
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, R"({"result":null})");
  EXPECT_NE(hub.wait_for_output("STOP requested by Tablette").find("STOP requested by Tablette"), std::string::npos);
}

// Plays a GRBL controller on the machine's side of a pseudo-terminal until
// told to go, then hangs up.
class PtyController {
 public:
  PtyController() {
    pty_.write("\r\nGrbl 1.1h ['$' for help]\r\n");
    thread_ = std::thread([this] {
      while (!cut_) {
        std::string reply;
        for (const char c : pty_.read(10)) {
          if (c == '?') reply += "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
          if (c == '\n') reply += "ok\r\n";
        }
        if (!reply.empty()) pty_.write(reply);
      }
      pty_.close_machine_side();
    });
  }
  ~PtyController() {
    cut();
    thread_.join();
  }
  const std::string& path() const { return pty_.path(); }
  void cut() { cut_ = true; }

 private:
  vemro::testing::PseudoTerminal pty_;
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

TEST(HubMachine, TellsALostLinkAndTriesAgainFiveSecondsLater) {
  PtyController controller;
  RunningHub hub({"--port", controller.path()}, kEnglish);
  ASSERT_TRUE(hub.started());
  ViewReader reader(hub);
  reader.poll_until([](const json& v) { return v["link"] == "connected"; });

  // Taken before the hub can see the loss: seen late, under load, it would
  // shorten the wait measured.
  const auto lost = Clock::now();
  controller.cut();
  std::string output = hub.wait_for_output("machine disconnected: ");
  ASSERT_NE(output.find("machine disconnected: "), std::string::npos) << output;
  const json view = reader.poll_until([](const json& v) { return v["link"] == "connecting"; });
  EXPECT_TRUE(view["error"].is_string());
  EXPECT_EQ(reader.events_of("lost"), 1u);
  EXPECT_EQ(get_json(hub, "/hub/v1/status")["error"], view["error"]);
  for (int i = 0; i < 3; ++i) reader.poll();

  output = hub.wait_for_output("machine not reachable yet: ");
  EXPECT_GE(Clock::now() - lost, 4500ms);
  EXPECT_NE(output.find("machine not reachable yet: " + controller.path()), std::string::npos) << output;
}

TEST(HubMachine, KeepsTheProfileAClientSends) {
  vemro::testing::LanguageScope english("en");
  TempFolder data;
  const std::string folder = data.path().string();
  const std::string sent = R"({"name":"Routeur 2","firmware":"grbl_hal","work_area":[600,400,90]})";
  {
    RunningHub hub({"--virtuelle", "--donnees", folder}, kEnglish);
    ASSERT_TRUE(hub.started());
    const Reply put = call(hub, "PUT", "/hub/v1/profile", sent);
    EXPECT_EQ(put.status, 202);
    EXPECT_EQ(put.body, R"({"profile":"Routeur 2"})");
    hub.wait_for_output("machine profile: \u201cRouteur 2\u201d");
    const auto profile = codec::profile_from_put_body(sent);
    ASSERT_TRUE(profile);
    EXPECT_EQ(read_file(data.path() / "machine.json"), codec::machine_file_text(*profile));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "machine.json.tmp"));

    const Reply refused = call(hub, "PUT", "/hub/v1/profile", R"({"name":"M","firmware":"mach3"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("(Mach3)"), std::string::npos) << refused.body;

    // A body that is not one object, or a number no machine can have, is
    // refused before anything is saved or the machine reconnected.
    const std::string saved = read_file(data.path() / "machine.json");
    const Reply array = call(hub, "PUT", "/hub/v1/profile", "[]");
    EXPECT_EQ(array.body, R"({"error":"unreadable machine profile: a JSON object is expected"})");
    const Reply speed = call(hub, "PUT", "/hub/v1/profile", R"({"name":"M","s_max":-5})");
    EXPECT_EQ(speed.status, 400);
    EXPECT_EQ(speed.body, R"({"error":"invalid machine profile: s_max must be from 0 to 100000 rpm"})");
    EXPECT_EQ(read_file(data.path() / "machine.json"), saved);
  }
  RunningHub again({"--virtuelle", "--donnees", folder}, kEnglish);
  ASSERT_TRUE(again.started());
  const std::string shown = call(again, "GET", "/hub/v1/profile").body;
  EXPECT_EQ(json::parse(shown)["name"], "Routeur 2");
  EXPECT_EQ(json::parse(shown)["work_area"], json({600.0, 400.0, 90.0}));
  // Keys in byte order.
  EXPECT_LT(shown.find("\"acceleration\""), shown.find("\"connection\""));
  EXPECT_LT(shown.find("\"firmware\""), shown.find("\"name\""));
  EXPECT_LT(shown.find("\"name\""), shown.find("\"work_area\""));
  EXPECT_NE(again.wait_for_output("(profile \u201cRouteur 2\u201d)").find("Routeur 2"), std::string::npos);
  // What GET shows is taken back as it is.
  const Reply back = call(again, "PUT", "/hub/v1/profile", shown);
  EXPECT_EQ(back.body, R"({"profile":"Routeur 2"})");
}

// The status shows the machine where the controller last reported it: the
// simulated controller reports its homing search as it moves.
TEST(HubMachine, ShowsTheHomingSearchAsTheControllerReportsIt) {
  RunningHub hub({"--virtuelle"}, kEnglish);
  ASSERT_TRUE(hub.started());
  ViewReader reader(hub);
  reader.poll_until([](const json& v) { return v["link"] == "connected" && v["state"] == "alarm"; });
  const json before = get_json(hub, "/hub/v1/status")["machine"];
  EXPECT_EQ(call(hub, "POST", "/hub/v1/call", R"({"op":"home"})").body, R"({"result":null})");
  json searching;
  for (const auto limit = Clock::now() + 20s; Clock::now() < limit;) {
    const json status = get_json(hub, "/hub/v1/status");
    if (status["state"] == "home" && status["machine"] != before) {
      searching = status;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(searching.is_object()) << "no move shown while homing from " << before.dump();
  json homed = get_json(hub, "/hub/v1/status");
  for (const auto limit = Clock::now() + 60s; homed["homed"] != true && Clock::now() < limit;) {
    std::this_thread::sleep_for(50ms);
    homed = get_json(hub, "/hub/v1/status");
  }
  ASSERT_EQ(homed["homed"], true) << homed.dump();
  EXPECT_NE(homed["machine"], searching["machine"]);
}

// Polls the status until `done` holds, at most 60 s.
json status_until(const RunningHub& hub, const std::function<bool(const json&)>& done) {
  json status = get_json(hub, "/hub/v1/status");
  for (const auto limit = Clock::now() + 60s; !done(status) && Clock::now() < limit;) {
    std::this_thread::sleep_for(10ms);
    status = get_json(hub, "/hub/v1/status");
  }
  EXPECT_TRUE(done(status)) << status.dump();
  return status;
}

// A status read right after `home`'s answer shows the search, not the idle
// stored before it: a page that waits for "idle" once `home` is answered,
// then homes again, must not be refused "not idle (Home)".
TEST(HubMachine, ShowsTheHomingSearchInTheStatusReadRightAfterItsAnswer) {
  RunningHub hub({"--virtuelle"}, kEnglish);
  ASSERT_TRUE(hub.started());
  const auto idle = [](const json& s) { return s["state"] == "idle"; };
  status_until(hub, [](const json& s) { return s["link"] == "connected" && s["state"] == "alarm"; });
  ASSERT_EQ(call(hub, "POST", "/hub/v1/call", R"({"op":"home"})").status, 200);
  status_until(hub, idle);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(call(hub, "POST", "/hub/v1/call", R"({"op":"home"})").body, R"({"result":null})") << "search " << i;
    EXPECT_EQ(get_json(hub, "/hub/v1/status")["state"], "home") << "search " << i;
    status_until(hub, idle);
  }
}

TEST(HubMachine, SetsAnUnreadableMachineFileAsideAtStartUp) {
  TempFolder data;
  data.write("machine.json", "{\"name\":");
  RunningHub hub({"--virtuelle", "--donnees", data.path().string()}, kEnglish);
  ASSERT_TRUE(hub.started());
  const std::string file = (data.path() / "machine.json").string();
  const std::string line =
      file + ": unreadable machine file \u2014 set aside as " + (data.path() / "machine.illisible").string();
  EXPECT_NE(hub.wait_for_output(line).find(line), std::string::npos) << hub.output();
  EXPECT_EQ(read_file(data.path() / "machine.illisible"), "{\"name\":");
  EXPECT_EQ(json::parse(call(hub, "GET", "/hub/v1/profile").body)["name"], "3018 CNC (GRBL 1.1)");
}

}  // namespace
}  // namespace vemro::hub
