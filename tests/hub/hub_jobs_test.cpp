// Jobs and commands against the running hub and its simulated controller,
// from two devices on loopback: a job queued, started, paused by the other
// device and stopped; the keep-out check of a submission; and another
// device's pause and status among many addresses whose commands wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hub_process.hpp"
#include "paired_device.hpp"
#include "raw_client.hpp"
#include "server/http_server.hpp"
#include "support/thread_waits.hpp"

namespace vemro::hub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Reply;
using testing::RunningHub;
using Clock = std::chrono::steady_clock;

using testing::kEnglish;

constexpr auto kStopped = 7500ms;
// 40 mm at 60 mm/min: 40 s, which only a STOP cuts short.
constexpr const char* kLongMove = "G91 G1 X-40 F60";

// A paired device of the test hub, whose waits must succeed.
class Device : public testing::PairedDevice {
 public:
  using PairedDevice::PairedDevice;

  json result(std::string_view op, const json& args = json::object()) const {
    const Reply reply = call(op, args);
    EXPECT_EQ(reply.status, 200) << op << ": " << reply.body;
    return json::parse(reply.body, nullptr, false)["result"];
  }
  std::uint64_t ask(std::string_view action) const { return result("ask", {{"action", action}})["id"]; }

  json status_until(const std::function<bool(json&)>& done, std::chrono::milliseconds limit = 20s) const {
    json status = PairedDevice::status_until(done, limit);
    EXPECT_TRUE(done(status)) << status.dump();
    return status;
  }

  // Unlocks the simulated controller, which starts in alarm.
  void make_ready() const {
    status_until([](const json& s) { return s["link"] == "connected" && s["state"].is_string(); });
    (void)result("unlock");
    status_until([](const json& s) { return s["state"] == "idle"; });
  }

  // The machine, asked to stop at `asked` during a move of 40 s, leaves
  // "run" long before that move's end and stays where the stop left it.
  // The bound is one that only a stop not carried out passes: the STOP's
  // figures, in milliseconds, come from an optimised hub (system_bench);
  // here the hub runs under the sanitizers on two busy cores.
  void expect_stopped(Clock::time_point asked) const {
    status_until([](const json& s) { return s["state"] != "run"; }, kStopped);
    EXPECT_LT(Clock::now() - asked, kStopped);
    std::this_thread::sleep_for(300ms);
    const json stopped = status();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(status()["machine"], stopped["machine"]);
  }
};

TEST(HubJobs, RunAJobFromOneDeviceThatTheOtherMayOnlyPauseOrStop) {
  RunningHub hub({"--virtuelle"}, kEnglish);
  ASSERT_TRUE(hub.started());
  const Device a(hub, "tab-a", "A");
  const Device b(hub, "tab-b", "B");
  a.make_ready();
  const Reply no_job = a.call("abort_job");
  EXPECT_EQ(no_job.status, 409);
  EXPECT_EQ(no_job.body, R"({"error":"no job to abort"})");
  // A job that no start could read is refused at once, with the start's
  // text, and so is a name longer than a file name, which every status
  // would repeat; an unknown command's name is repeated only in part.
  struct Refused {
    std::string path;
    std::string body;
    std::string answer;
  };
  const Refused refusals[] = {
      {"/hub/v1/jobs", R"({"kind":"laser","gcode":"G0 X1"})",
       R"j({"error":"machine command: missing or invalid value (kind)"})j"},
      {"/hub/v1/jobs", json{{"file", std::string(256, 'n')}, {"gcode", "G0 X1"}}.dump(),
       R"({"error":"invalid value: file, the job's name, must hold at most 255 bytes"})"},
      {"/hub/v1/call", json{{"op", std::string(1'000'000, 'o')}}.dump(),
       json{{"error", "unknown machine command: " + std::string(64, 'o') + "\u2026"}}.dump()},
  };
  for (const Refused& r : refusals) {
    const Reply reply = a.send("POST", r.path, r.body);
    EXPECT_EQ(reply.status, 400) << r.answer;
    EXPECT_EQ(reply.body, r.answer);
  }

  // 40 mm at 60 mm/min: the job outlasts the test.
  const Reply queued = a.send("POST", "/hub/v1/jobs", R"({"file":"long.nc","gcode":"G21 G91\nG1 X40 F60\n"})");
  EXPECT_EQ(queued.status, 202);
  EXPECT_EQ(queued.body, R"({"id":1,"position":1})");
  EXPECT_EQ(b.send("POST", "/hub/v1/jobs", R"({"gcode":"G0 X1"})").body, R"({"id":2,"position":2})");
  const std::uint64_t number = b.ask("start_job");  // asked before A's job runs
  const Reply started = a.send("POST", "/hub/v1/jobs/1/start", json{{"confirmation", a.ask("start_job")}}.dump());
  EXPECT_EQ(started.status, 200) << started.body;
  b.status_until([](const json& s) { return s["job"].is_object(); });

  EXPECT_EQ(b.send("POST", "/hub/v1/jobs/2/start", json{{"confirmation", number}}.dump()).body,
            R"({"error":"machine busy with A's job: yours waits in Vemro Link's queue","queued":2})");
  EXPECT_EQ(b.call("jog", {{"dx", 1}, {"dy", 0}, {"dz", 0}, {"feed", 1000}}).body,
            R"({"error":"a job started by A is running: from this device, only pause and stop are possible"})");
  // spindle_off gets past the owner's rule, but no device's reaches the
  // spindle of a job that runs or is only held: the job's lines own it.
  EXPECT_EQ(b.call("spindle_off").body, R"({"error":"command refused: a job is running"})");
  EXPECT_EQ(b.call("pause").body, R"({"result":null})");
  b.status_until([](const json& s) { return s["state"] == "hold"; });
  EXPECT_EQ(a.call("spindle_off").body, R"({"error":"command refused: a job is running"})");
  EXPECT_EQ(b.send("DELETE", "/hub/v1/jobs/1").body,
            R"({"error":"this job is no longer waiting: it can no longer be removed"})");
  EXPECT_EQ(a.send("DELETE", "/hub/v1/jobs/2").body,
            R"({"error":"only the device that queued this job can remove it"})");

  const json jobs = b.get("/hub/v1/jobs")["jobs"];
  ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
  EXPECT_EQ(jobs[0]["state"], "running");
  EXPECT_EQ(jobs[0]["mine"], false);
  EXPECT_EQ(jobs[0]["owner"], "A");
  EXPECT_EQ(jobs[0]["name"], "long.nc");
  EXPECT_EQ(jobs[1]["position"], 1);
  EXPECT_EQ(jobs[1]["mine"], true);
  EXPECT_EQ(jobs[1]["message"], "machine busy with A's job: yours waits in Vemro Link's queue");
  EXPECT_EQ(b.get("/hub/v1/status")["hub"]["owner"], json({{"host", false}, {"mine", false}, {"name", "A"}}));

  EXPECT_EQ(b.send("POST", "/hub/v1/stop").body, R"({"result":null})");
  const json ended = b.status_until([](const json& s) { return s["hub"]["owner"].is_null(); });
  EXPECT_EQ(ended["hub"]["queue"][0]["state"], "interrupted") << ended.dump();
  EXPECT_EQ(b.send("DELETE", "/hub/v1/jobs/2").body, R"({"withdrawn":2})");
  EXPECT_EQ(b.get("/hub/v1/jobs")["jobs"][1]["state"], "withdrawn");

  const std::string output = hub.wait_for_output("job removed from the queue by B");
  for (const char* line : {"job \u201clong.nc\u201d queued by A", "\u201clong.nc\u201d confirmed on A: job started",
                           "pause requested by B", "STOP requested by B", "job interrupted (A): "}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
}

// A status read right after a start's answer shows the job, started in one
// call or from the queue: a page that waits for the job's end must not
// take the null stored before the start for it.
TEST(HubJobs, ShowTheJobInTheStatusReadRightAfterItsStart) {
  RunningHub hub({"--virtuelle"}, kEnglish);
  ASSERT_TRUE(hub.started());
  const Device a(hub, "tab-a", "A");
  a.make_ready();
  // 10 mm there and back at 600 mm/min: 2 s.
  const std::string gcode = "G21 G91\nG1 X-10 F600\nG1 X10\n";
  (void)a.result("start_job", {{"file", "one.nc"}, {"gcode", gcode}, {"confirmation", a.ask("start_job")}});
  EXPECT_TRUE(a.status()["job"].is_object());
  a.status_until([](const json& s) { return s["job"].is_null() && s["hub"]["owner"].is_null(); });

  const Reply queued = a.send("POST", "/hub/v1/jobs", json{{"file", "two.nc"}, {"gcode", gcode}}.dump());
  ASSERT_EQ(queued.status, 202) << queued.body;
  const std::string start = "/hub/v1/jobs/" + json::parse(queued.body)["id"].dump() + "/start";
  const Reply started = a.send("POST", start, json{{"confirmation", a.ask("start_job")}}.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(a.status()["job"].is_object());
}

// A page open on the pendant's phone can send requests without the code
// (an image, a form) until the pendant's address must wait, and stops too,
// without the code or with a wrong one. The pendant's STOP, which carries
// the code, still stops the machine; its answer, as every answer to that
// address, tells the wait and nothing of the code; everything else from
// there stays refused.
TEST(HubJobs, StopTheMachineFromAnAddressThatMustWait) {
  RunningHub hub({"--virtuelle"}, kEnglish);
  ASSERT_TRUE(hub.started());
  const Device a(hub, "tab-a", "A");
  Device pendant(hub, "pendant", "Pendant");
  pendant.connect_from("127.0.0.5");
  const std::string wrong_stop =
      testing::request_text("POST", "/hub/v1/stop", {{"Authorization", "Bearer 22222222"}});
  std::atomic<bool> nuisance_on{true};
  std::atomic<int> refused{0};
  std::thread nuisance([&] {
    while (nuisance_on.load()) {
      const int status = testing::round_trip(hub.port(), testing::request_text("GET", "/hub/v1/status"), "127.0.0.5").status;
      if (status == 401 || status == 429) refused.fetch_add(1);
      // Forty stops a second that the pendant's must not be lost among.
      for (int i = 0; i < 2; ++i) {
        (void)testing::round_trip(hub.port(), testing::request_text("POST", "/hub/v1/stop"), "127.0.0.5");
        (void)testing::round_trip(hub.port(), wrong_stop, "127.0.0.5");
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // Whether the pendant's address waits for more than a second yet.
  const auto pendant_waits = [&] {
    const Reply reply = testing::round_trip(hub.port(), testing::request_text("GET", "/hub/v1/status"), "127.0.0.5");
    return reply.status == 429 && reply.header("Retry-After") != "1";
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    a.make_ready();
    (void)a.result("command", {{"line", kLongMove}});
    a.status_until([](const json& s) { return s["state"] == "run"; });
    for (const auto limit = Clock::now() + 20s; !pendant_waits() && Clock::now() < limit;) {
    }
    const auto asked = Clock::now();
    const Reply guess_before = testing::round_trip(hub.port(), wrong_stop, "127.0.0.5");
    const Reply stop = pendant.send("POST", "/hub/v1/stop");
    const Reply guess_after = testing::round_trip(hub.port(), wrong_stop, "127.0.0.5");
    EXPECT_EQ(stop.status, 429) << stop.body;
    EXPECT_EQ(pendant.call("home").status, 429);
    // Answered as the wrong codes on either side of it (the wait left
    // may pass a whole second between them).
    const auto alike = [&](const Reply& guess) {
      return guess.status == stop.status && guess.body == stop.body &&
             guess.header("Retry-After") == stop.header("Retry-After");
    };
    EXPECT_TRUE(alike(guess_before) || alike(guess_after)) << stop.body << "\n" << guess_before.body;
    a.expect_stopped(asked);
  }
  nuisance_on.store(false);
  nuisance.join();
  EXPECT_GT(refused.load(), 20);
}

// A STOP needs no body: whatever length its head announces, the moving
// machine stops, though a body that long is refused to any other request.
// Its target may be written in absolute form too.
TEST(HubJobs, StopTheMachineWhateverLengthTheStopAnnounces) {
  RunningHub hub({"--virtuelle"}, kEnglish);
  ASSERT_TRUE(hub.started());
  const Device a(hub, "tab-a", "A");
  a.make_ready();
  const auto head = [&](std::string_view target) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nAuthorization: " + hub.bearer() +
           "\r\nX-Vemro-Client: Pendant\r\nContent-Length: ";
  };
  const std::pair<std::string_view, const char*> stops[] = {{"/hub/v1/stop", "100000000"},
                                                           {"/hub/v1/stop", "68157441"},
                                                           {"/hub/v1/stop", "18446744073709551615"},
                                                           {"http://127.0.0.1/hub/v1/stop", "0"}};
  for (const auto& [target, length] : stops) {
    SCOPED_TRACE(std::string(target) + " " + length);
    (void)a.result("command", {{"line", kLongMove}});
    a.status_until([](const json& s) { return s["state"] == "run"; });
    const auto asked = Clock::now();
    EXPECT_EQ(testing::round_trip(hub.port(), head(target) + length + "\r\n\r\n").body, R"({"result":null})");
    a.expect_stopped(asked);
    a.make_ready();
  }
  const Reply call = testing::round_trip(hub.port(), "POST /hub/v1/call HTTP/1.1\r\nAuthorization: " + hub.bearer() +
                                                        "\r\nContent-Length: 100000000\r\n\r\n");
  EXPECT_EQ(call.status, 413);
  EXPECT_EQ(call.body, "bad request");
}

TEST(HubJobs, RefuseOnlyAJobThatEntersAKeepOutZone) {
  RunningHub hub({"--virtuelle", "--vitesse-virtuelle", "0"}, kEnglish);
  ASSERT_TRUE(hub.started());
  const Device a(hub, "tab-a", "A");
  a.make_ready();
  const json zones = json::parse(R"([{"name":"vice","shape":{"kind":"rect","x":10,"y":0,"width":10,"height":5}}])");
  const auto job = [&](std::string_view x, bool with_zones = true) {
    json value = {{"file", "zone.nc"},
                  {"gcode", "G21 G90\nM3 S1000\nG0 Z5\nG1 X" + std::string(x) + " Y2 Z-1 F500\nM5\n"}};
    if (with_zones) value["project_zones"] = zones;
    return value;
  };
  const auto verdict = [&](const json& value) { return a.result("preflight", value)["zones"]; };
  const auto submit = [&](const json& value) { return a.send("POST", "/hub/v1/jobs", value.dump()); };

  // Before homing the zones cannot be placed: the job is queued all the same.
  EXPECT_EQ(verdict(job("15"))["verdict"], "unverifiable");
  EXPECT_EQ(submit(job("15")).body, R"({"id":1,"position":1})");

  (void)a.result("home");
  a.status_until([](const json& s) { return s["homed"] == true && s["state"] == "idle"; });
  (void)a.result("zero", {{"x", true}, {"y", true}, {"z", true}});
  // The controller reports the new work offset shortly after.
  json violation = verdict(job("15"));
  for (const auto limit = Clock::now() + 10s; violation["verdict"] == "unverifiable" && Clock::now() < limit;) {
    std::this_thread::sleep_for(20ms);
    violation = verdict(job("15"));
  }
  ASSERT_EQ(violation["verdict"], "violation") << violation.dump();
  const Reply refused = submit(job("15"));
  EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 422 Error\r\n")) << refused.head;
  EXPECT_EQ(refused.body, json({{"error", violation["problem"]}}).dump());

  EXPECT_EQ(verdict(job("-15"))["verdict"], "clear");
  EXPECT_EQ(submit(job("-15")).body, R"({"id":2,"position":2})");
  EXPECT_EQ(verdict(job("15", false))["verdict"], "none");
  EXPECT_EQ(submit(job("15", false)).body, R"({"id":3,"position":3})");
  EXPECT_EQ(a.get("/hub/v1/jobs")["jobs"].size(), 3u);
  const std::string line = "job refused on submission (A): " + violation["problem"].get<std::string>();
  EXPECT_NE(hub.wait_for_output(line).find(line), std::string::npos);
}

// However many addresses each keep a console line waiting behind a long
// dwell, on request threads that wait for room in the controller's buffer,
// another device's pause and status are answered while those lines still
// wait: most of the crowd is still unanswered then, where with every
// request thread taken the pause would wait until the whole crowd before
// it had been served. A STOP then answers every one of them.
TEST(HubJobs, AnswerAnotherDevicesPauseAndStatusWhileManyAddressesWaitBehindADwell) {
  RunningHub hub({"--virtuelle"}, kEnglish);
  ASSERT_TRUE(hub.started());
  const Device a(hub, "tab-a", "A");
  Device b(hub, "tab-b", "B");
  b.connect_from("127.0.0.3");
  a.make_ready();
  (void)a.result("command", {{"line", "G4 P100000"}});
  constexpr int kCrowd = 256;
  std::vector<std::unique_ptr<testing::Client>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    const std::string from = "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200);
    crowd.push_back(std::make_unique<testing::Client>(hub.port(), from.c_str()));
    ASSERT_TRUE(crowd.back()->send(
        testing::request_text("POST", "/hub/v1/call",
                              {{"Authorization", hub.bearer()}, {"X-Vemro-Device", "crowd-" + std::to_string(i)}},
                              R"({"op":"command","args":{"line":"G0 X1"}})")));
  }
  // Once the crowd's lines wait behind the dwell on as many request threads
  // as may wait for the machine.
  for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
    if (vemro::testing::thread_count(hub.pid(), "vemro-hub-requete") >= http_server::kMachineThreads) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto answered = [&] {
    return std::ranges::count_if(crowd, [](const auto& client) { return !client->quiet_for(0); });
  };
  const Reply paused = b.call("pause");
  const auto answered_at_pause = answered();
  const Reply status = b.send("GET", "/hub/v1/status");
  const auto answered_at_status = answered();
  EXPECT_EQ(paused.body, R"({"result":null})");
  EXPECT_EQ(status.status, 200);
  EXPECT_LT(answered_at_pause, kCrowd / 2);
  EXPECT_LT(answered_at_status, kCrowd / 2);

  EXPECT_EQ(b.send("POST", "/hub/v1/stop").body, R"({"result":null})");
  int unanswered = 0;
  for (auto& client : crowd) unanswered += testing::parse_reply(client->read_all(30'000)).status == 0 ? 1 : 0;
  EXPECT_EQ(unanswered, 0);
}

TEST(HubJobs, TakeAG_codeOf64MiBAndRefuseOneByteMore) {
  RunningHub hub({}, kEnglish);  // no machine: no dry run
  ASSERT_TRUE(hub.started());
  const Device a(hub, "tab-a", "A");
  std::string gcode = "G0 X1";
  gcode.resize(64 * 1024 * 1024, ' ');
  const auto body = [](const std::string& text) { return R"({"gcode":")" + text + R"("})"; };
  EXPECT_EQ(a.send("POST", "/hub/v1/jobs", body(gcode)).body, R"({"id":1,"position":1})");
  gcode += ' ';
  EXPECT_EQ(a.send("POST", "/hub/v1/jobs", body(gcode)).body,
            R"j({"error":"job too large for Vemro Link (64 MB at most)"})j");
  // The refusal used no id up.
  EXPECT_EQ(a.send("POST", "/hub/v1/jobs", body("G0 X2")).body, R"({"id":2,"position":2})");
}

}  // namespace
}  // namespace vemro::hub
