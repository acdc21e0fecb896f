// The hub state's locks under load: 64 devices poll status and view while
// client commands hold the machine's station, each waiting for a session
// that is busy, and a STOP arrives. Nothing may wait for the station but
// the commands and the main loop's state build; the STOP answers at once
// and cancels the command waiting in the queue. And no operation holds the
// service part while it waits for the live part.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "hub/supervision_loop.hpp"
#include "memory_machine.hpp"

namespace vemro::hub {
namespace {

using http_server::HttpAnswer;
using http_server::HttpRequest;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPollers = 64;
constexpr int kCommands = 4;

TEST(HubLockOrder, KeepsPollsAndTheStopFreeWhileCommandsHoldTheStation) {
  // A deadlock must fail the test, not hang it.
  std::promise<void> finished;
  std::thread watchdog([done = finished.get_future()] {
    if (done.wait_for(60s) != std::future_status::ready) {
      std::fputs("deadlock: the lock-order test did not finish\n", stderr);
      std::abort();
    }
  });

  HubState state("Vemro Link", "Vemro Link", true, 1);
  testing::MemoryMachines machines;
  machines.answers = {{"/dev/ttyUSB0", link::Identification::grbl()}};
  supervision::MachineLoop loop(
      state, SerialTarget{"/dev/ttyUSB0", {}}, profiles::DeviceProfile::builtin_3018(), {}, [](std::string_view) {},
      machines.access());
  std::atomic<bool> done{false};
  std::thread main_loop([&] {
    while (!done) {
      loop.turn(Clock::now());
      std::this_thread::sleep_for(5ms);
    }
    loop.finish();
  });
  const auto connected_by = Clock::now() + 10s;
  while (service::status(state, "x")["link"] != "connected" && Clock::now() < connected_by) {
    std::this_thread::sleep_for(5ms);
  }
  const auto link = state.current_link();
  ASSERT_NE(link, nullptr);

  // The session is busy until released, so that the calls queued behind
  // wait.
  std::atomic<bool> release{false};
  std::promise<void> busy_entered;
  std::thread busy([&] {
    (void)link->call<int>([&](link::Session&) -> std::expected<int, link::LinkError> {
      busy_entered.set_value();
      const auto limit = Clock::now() + 30s;
      while (!release && Clock::now() < limit) std::this_thread::sleep_for(1ms);
      return 0;
    });
  });
  busy_entered.get_future().wait();

  // Each command holds the station for its whole call, as the dispatcher
  // holds it: one at a time has its call queued behind the busy session.
  // It waits for the answer only once the test lets it (a call gives up
  // 5 s after that wait begins): the station stays held until then.
  std::vector<std::expected<int, link::LinkError>> results(kCommands, std::unexpected(link::LinkError{}));
  std::atomic<int> queued{0};
  std::atomic<bool> answers_awaited{false};
  std::vector<std::thread> commands;
  for (int i = 0; i < kCommands; ++i) {
    commands.emplace_back([&, i] {
      auto station = link->station();
      auto answer = link->submit<int>([](link::Session&) -> std::expected<int, link::LinkError> { return 1; });
      ++queued;
      queued.notify_all();
      answers_awaited.wait(false);
      results[i] = answer.wait();
    });
  }

  // The polls each poller has finished.
  std::vector<std::atomic<long>> polls(kPollers);
  std::vector<std::thread> pollers;
  for (int i = 0; i < kPollers; ++i) {
    pollers.emplace_back([&, i] {
      const std::string device = "device-" + std::to_string(i);
      std::uint64_t since = 0;
      while (!done) {
        (void)service::status(state, device);
        since = service::view(state, device, since)["seq"].get<std::uint64_t>();
        ++polls[i];
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  // The STOP and every poller are served while a command holds the
  // station: one that needed it would wait for as long as the test holds
  // it, which these bounds only guard.
  queued.wait(0);
  auto stop = std::async(std::launch::async, [&] { return service::stop(state, "Tablette"); });
  EXPECT_EQ(stop.wait_for(20s), std::future_status::ready) << "the STOP waited for the station";
  std::vector<long> at_stop(kPollers);
  for (int i = 0; i < kPollers; ++i) at_stop[i] = polls[i];
  const auto served = [&] {
    for (int i = 0; i < kPollers; ++i) {
      if (polls[i] <= at_stop[i]) return false;
    }
    return true;
  };
  for (const auto limit = Clock::now() + 20s; !served() && Clock::now() < limit;) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(served()) << "a poll waited for the station";
  EXPECT_EQ(queued.load(), 1);
  answers_awaited = true;
  answers_awaited.notify_all();
  release = true;
  busy.join();
  for (auto& command : commands) command.join();
  done = true;
  for (auto& poller : pollers) poller.join();
  main_loop.join();
  finished.set_value();
  watchdog.join();
  EXPECT_EQ(stop.get().status, 200);

  // The command that waited in the queue when the STOP came was cancelled;
  // the ones queued after it ran.
  int cancelled = 0;
  for (const auto& result : results) {
    if (!result) {
      EXPECT_EQ(result.error().kind, link::LinkError::Cancelled);
      ++cancelled;
    }
  }
  EXPECT_EQ(cancelled, 1);
}

// The live part is held while each operation that reads it runs; another
// thread takes the service part again and again meanwhile. An operation
// that kept the service part while it waited for the live part would stop
// that thread until the live part came free.
TEST(HubLockOrder, HoldsNoServicePartWhileWaitingForTheLivePart) {
  struct Case {
    const char* name;
    std::function<void(HubState&)> run;
  };
  const Case cases[] = {
      {"job_running", [](HubState& state) { (void)state.job_running(); }},
      {"put_profile",
       [](HubState& state) { (void)service::put_profile(state, "Tablette", R"({"name":"R","firmware":"grbl"})"); }},
      {"status", [](HubState& state) { (void)service::status(state, "tab"); }},
      {"view", [](HubState& state) { (void)service::view(state, "tab", 0); }},
      {"tick",
       [](HubState& state) {
         state.tick(nlohmann::json{{"link", "connected"}}, 1);
       }},
      {"set_profile",
       [](HubState& state) { state.set_profile(profiles::DeviceProfile::builtin_3018(), std::nullopt); }},
  };
  for (const auto& c : cases) {
    HubState state("Vemro Link", "Vemro Link", true, 1);
    std::future<void> operation;
    std::future<void> prober;
    {
      const auto live = state.live();
      operation = std::async(std::launch::async, [&] { c.run(state); });
      prober = std::async(std::launch::async, [&] {
        const auto until = Clock::now() + 300ms;
        while (Clock::now() < until) {
          (void)state.service();
          std::this_thread::sleep_for(1ms);
        }
      });
      EXPECT_EQ(prober.wait_for(5s), std::future_status::ready)
          << c.name << " held the service part while it waited for the live part";
    }
    prober.get();
    operation.get();
  }
}

}  // namespace
}  // namespace vemro::hub
