// The running hub while nothing happens: connected to its simulated
// machine and asked nothing, its threads sleep until they have work. The
// accept thread waits for a connection with no period.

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

TEST(HubIdle, AcceptThreadSleepsWhileNothingHappens) {
  RunningHub hub({"--virtuelle"}, {"LANG=en_US.UTF-8", "COMPUTERNAME=atelier"});
  ASSERT_TRUE(hub.started());
  const PairedDevice device(hub, "idle");
  const json status = device.status_until([](const json& s) { return s["link"] == "connected"; });
  ASSERT_EQ(status["link"], "connected") << status.dump();

  const auto accept_before = thread_waits(hub.pid(), "vemro-hub-ecoute");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto accept_waits = thread_waits(hub.pid(), "vemro-hub-ecoute") - accept_before;

  // Waking every 20 ms, the accept thread would wait 75 times.
  EXPECT_LE(accept_waits, 2u);
}

}  // namespace
}  // namespace vemro::hub
