// The running hub while nothing happens: connected to its simulated
// machine and asked nothing, its threads sleep until they have work. The
// accept thread waits for a connection with no period; the machine's link
// wakes for the controller's status poll (every 200 ms) and its answer, not
// on a short period of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hub/hub_process.hpp"
#include "hub/paired_device.hpp"
#include "support/thread_waits.hpp"

namespace vemro::hub {
namespace {

using nlohmann::json;
using testing::PairedDevice;
using testing::RunningHub;
using vemro::testing::thread_waits;

TEST(HubIdle, AcceptThreadAndLinkSleepWhileNothingHappens) {
  RunningHub hub({"--virtuelle"}, {"LANG=en_US.UTF-8", "COMPUTERNAME=atelier"});
  ASSERT_TRUE(hub.started());
  const PairedDevice device(hub, "idle");
  const json status = device.status_until([](const json& s) { return s["link"] == "connected"; });
  ASSERT_EQ(status["link"], "connected") << status.dump();

  const auto accept_before = thread_waits(hub.pid(), "vemro-hub-ecoute");
  const auto link_before = thread_waits(hub.pid(), "vemro-link");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto accept_waits = thread_waits(hub.pid(), "vemro-hub-ecoute") - accept_before;
  const auto link_waits = thread_waits(hub.pid(), "vemro-link") - link_before;

  // Waking every 20 ms, the accept thread would wait 75 times; with a
  // 2 ms pause in each read, the link some 700 times. Asleep, the link
  // waits twice a poll (the poll's answer is read after a short pause),
  // and a few times more for the controller's start-up queries.
  EXPECT_LE(accept_waits, 2u);
  EXPECT_LE(link_waits, 60u);
}

}  // namespace
}  // namespace vemro::hub
