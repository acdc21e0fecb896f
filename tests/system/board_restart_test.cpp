// A Smoothieware board on USB that restarts by itself mid-job, through the
// running hub: its port leaves, the connection with it, and the board
// greets only once the hub opens the port again. The hub must take the port
// found again for a restart: not homed, the work position unknown, the
// welcome event's warning, and no job before a homing. It took it for a
// first connection: "warning" null, work [0,0,0], and the next start ran
// from where the board had stopped. And FluidNC's WebSocket dropped and
// opened again, the board going on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "codec/profile_json.hpp"
#include "hub/hub_process.hpp"
#include "hub/paired_device.hpp"
#include "system/soak_fixture.hpp"

namespace vemro::soak {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Device = hub::testing::PairedDevice;
using hub::testing::object_of;

bool is_text(const json& value, std::string_view text) { return value.is_string() && value.get<std::string>() == text; }

// Queues the job and starts it, asked again while the hub has not read
// the machine yet; the start's answer.
hub::testing::Reply start_job(const Device& owner, const std::string& gcode) {
  const auto queued = owner.send("POST", "/hub/v1/jobs", json{{"file", "job.nc"}, {"gcode", gcode}}.dump());
  const json id = object_of(queued.body)["id"];
  const auto start = [&] {
    const json number = object_of(owner.call("ask", {{"action", "start_job"}}).body)["result"]["id"];
    return owner.send("POST", fmt::format("/hub/v1/jobs/{}/start", id.dump()), json{{"confirmation", number}}.dump());
  };
  auto started = start();
  for (int i = 0; i < 200 && started.status == 409 && started.body.find("settings not read yet") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
    started = start();
  }
  if (started.status != 200) (void)owner.send("DELETE", fmt::format("/hub/v1/jobs/{}", id.dump()));
  return started;
}

TEST(BoardRestart, ASmoothiewarePortFoundAgainMidJobIsARestart) {
  ServedController controller(ControllerKind::Smoothieware, 30);
  ASSERT_TRUE(controller.serving());
  const hub::testing::TempFolder folder;
  folder.write("machine.json", codec::machine_file_text(soak_profile(ControllerKind::Smoothieware)));
  hub::testing::RunningHub hub(
      {"--reseau", controller.address(), "--profil", (folder.path() / "machine.json").string()}, hub_environment());
  ASSERT_TRUE(hub.started());
  const Device owner(hub, "owner");
  json status = owner.status_until([](json& s) { return is_text(s["state"], "idle"); }, 20s);
  ASSERT_TRUE(is_text(status["state"], "idle")) << status.dump();
  ASSERT_EQ(owner.call("home").status, 200);
  status = owner.status_until([](json& s) { return s["homed"] == true && is_text(s["state"], "idle"); }, 20s);
  ASSERT_EQ(status["homed"], true) << status.dump();

  const SoakJob job = make_soak_job(3000, 7);
  const auto started = start_job(owner, "M3 S1000\n" + job.gcode);
  ASSERT_EQ(started.status, 200) << started.body;
  status = owner.status_until([](json& s) { return s["job"].is_object(); }, 10s);
  ASSERT_TRUE(status["job"].is_object()) << status.dump();
  ASSERT_TRUE(controller.restart_board());

  status = owner.status_until([](json& s) { return !is_text(s["link"], "connected"); }, 10s);
  ASSERT_FALSE(is_text(status["link"], "connected")) << status.dump();
  status = owner.status_until(
      [](json& s) { return is_text(s["link"], "connected") && is_text(s["state"], "idle"); }, 20s);
  ASSERT_TRUE(is_text(status["state"], "idle")) << status.dump();
  EXPECT_EQ(status["homed"], false) << status.dump();
  EXPECT_TRUE(status["work"].is_null()) << status.dump();
  const json view = owner.get("/hub/v1/view?since=0");
  bool warned = false;
  for (const json& event : view["events"]) {
    warned = warned || (is_text(event["kind"], "welcome") &&
                        is_text(event["warning"],
                                "the board's port came back after the link was lost: the board may have restarted, "
                                "so its position and work offsets are lost. Home the machine again ($H) before any "
                                "job"));
  }
  EXPECT_TRUE(warned) << view["events"].dump();
  const auto refused = start_job(owner, "G21 G91\nM3 S1000\nG1 X1 F600\nM5\n");
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("job not started: the board restarted by itself"), std::string::npos) << refused.body;

  ASSERT_EQ(owner.call("home").status, 200);
  status = owner.status_until([](json& s) { return s["homed"] == true && is_text(s["state"], "idle"); }, 20s);
  ASSERT_EQ(status["homed"], true) << status.dump();
  EXPECT_FALSE(status["work"].is_null());
  const auto again = start_job(owner, "G21 G91\nM3 S1000\nG1 X1 F600\nG1 X-1\nM5\n");
  EXPECT_EQ(again.status, 200) << again.body;
}

// How many events of `kind` the hub's view holds.
std::size_t events_of(const Device& device, std::string_view kind) {
  const json view = device.get("/hub/v1/view?since=0");
  return static_cast<std::size_t>(
      std::ranges::count_if(view["events"], [&](const json& event) { return is_text(event["kind"], kind); }));
}

// FluidNC reached over its WebSocket, whose connection drops (its Wi-Fi,
// say) while the board goes on: the hub opens it again, the new
// connection's "currentID:0" and keepalives reach no line nor the console,
// and a jog moves the board as asked.
TEST(LinkFoundAgain, FluidNcsWebSocketOpenedAgainReadsTheBoardAsBefore) {
  ServedController controller(ControllerKind::FluidNc, 30, {}, Channel::WebSocket);
  ASSERT_TRUE(controller.serving());
  const hub::testing::TempFolder folder;
  folder.write("machine.json", codec::machine_file_text(soak_profile(ControllerKind::FluidNc, Channel::WebSocket)));
  hub::testing::RunningHub hub(
      {"--reseau", controller.address(), "--profil", (folder.path() / "machine.json").string()}, hub_environment());
  ASSERT_TRUE(hub.started());
  const Device owner(hub, "owner");
  json status =
      owner.status_until([](json& s) { return is_text(s["link"], "connected") && s["state"].is_string(); }, 20s);
  if (!is_text(status["state"], "idle")) (void)owner.call("unlock");
  status = owner.status_until([](json& s) { return is_text(s["state"], "idle"); }, 20s);
  ASSERT_TRUE(is_text(status["state"], "idle")) << status.dump();
  const auto until = [&](const std::function<bool()>& done) {
    for (const auto by = std::chrono::steady_clock::now() + 30s; !done() && std::chrono::steady_clock::now() < by;) {
      std::this_thread::sleep_for(50ms);
    }
    return done();
  };
  ASSERT_TRUE(until([&] { return events_of(owner, "settings") == 1; }));
  ASSERT_EQ(events_of(owner, "opened"), 1u);

  // The board goes on, unlocked and idle: the hub reads it again as it is.
  ASSERT_TRUE(controller.drop_connection());
  ASSERT_TRUE(until([&] { return events_of(owner, "opened") == 2 && events_of(owner, "settings") == 2; }));
  EXPECT_EQ(events_of(owner, "lost"), 1u);
  status =
      owner.status_until([](json& s) { return is_text(s["link"], "connected") && is_text(s["state"], "idle"); }, 20s);
  ASSERT_TRUE(is_text(status["state"], "idle")) << status.dump();

  const double x = controller.snapshot().position[0];
  const json jog{{"dx", 1}, {"dy", 0}, {"dz", 0}, {"feed", 600}};
  auto jogged = owner.call("jog", jog);
  for (int i = 0; i < 200 && jogged.status == 409 && jogged.body.find("not read yet") != std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    jogged = owner.call("jog", jog);
  }
  ASSERT_EQ(jogged.status, 200) << jogged.body;
  EXPECT_TRUE(until([&] { return std::abs(controller.snapshot().position[0] - (x + 1)) < 1e-6; }));
  EXPECT_DOUBLE_EQ(controller.snapshot().position[0], x + 1);

  const std::string view = owner.get("/hub/v1/view?since=0").dump();
  EXPECT_EQ(view.find("currentID"), std::string::npos) << view;
  EXPECT_EQ(view.find("PING"), std::string::npos) << view;
  EXPECT_EQ(events_of(owner, "error"), 0u) << view;
}

}  // namespace
}  // namespace vemro::soak
