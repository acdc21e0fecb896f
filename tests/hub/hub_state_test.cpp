/*
 * Drives a HubState directly, with no hub process: the tests hand tick() small machine states and
 * a time in seconds, then read back what it left in the service part (job owner, queue, jog
 * holder, devices), in the live machine object and in the log. Time is only ever the number passed
 * in, so expiries need no waiting. A handle from service() keeps that part for as long as it
 * lives, so most calls use it as a temporary and let go at the semicolon. Reading the log through
 * log_texts also takes the lines away, so a second read shows only what came after the first.
 */
#include "hub/hub_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/log_texts.hpp"
#include "memory_machine.hpp"
#include "protocol/machine_command.hpp"
#include "support/language_scope.hpp"

namespace vemro::hub {
namespace {

using nlohmann::json;

// The log lines without their time stamps.
using testing::log_texts;

// By default the state shows a connected machine with no job and no interruption: a null job is
// what tick() reads as no job being there.
json state_with(json events, json job = nullptr, json interrupted = nullptr) {
  return {{"link", "connected"},
          {"events", std::move(events)},
          {"job", std::move(job)},
          {"interrupted", std::move(interrupted)}};
}

// Only its being non-null matters to these tests: it stands for a machine that shows a job.
const json kJob = {{"file", "piece.nc"}};

// The turns of a case go through one HubState in order, all at time 1000. No time passes, so an
// owner that disappears was let go because of an event and not because it had grown stale.
TEST(HubStateTick, SettlesTheJobOwnerFromTheEvents) {
  vemro::testing::LanguageScope english("en");
  struct Turn {
    json events;
    // A turn shows a job unless it says otherwise, so most end events arrive while the job is
    // still visible and must settle the owner on their own.
    json job = kJob;
    json interrupted = nullptr;
  };
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    bool owned;
    std::vector<std::string> log;
  };
  // A reason is kept from one turn to the next: alarm 9 in the first turn is not replaced by error
  // 20 or alarm 2 in the second, and the end in the third reports "alarm 9: limit". A reason in
  // the state's "interrupted" object beats the kept one, here error 20. Only a boolean true counts
  // as completed, so the number 1 is logged as an interruption, with the general text because
  // nothing gave a reason.
  const Case cases[] = {
      {"a job end without an owner changes nothing",
       {{json::parse(R"([{"kind":"job_finished","completed":true}])"), nullptr}},
       false,
       {}},
      {"a job the machine started belongs to the hub", {{json::parse(R"([{"kind":"job_started"}])")}}, true, {}},
      {"its end",
       {{json::parse(R"([{"kind":"job_started"}])")}, {json::parse(R"([{"kind":"job_finished","completed":true}])")}},
       false,
       {"job finished (Vemro Link)"}},
      {"the first alarm is the reason",
       {{json::parse(R"([{"kind":"job_started"},{"kind":"alarm","code":9,"text":"limit"}])")},
        {json::parse(R"([{"kind":"error","code":20,"text":"later"},{"kind":"alarm","code":2}])")},
        {json::parse(R"([{"kind":"job_finished","completed":false}])")}},
       false,
       {"job interrupted (Vemro Link): alarm 9: limit"}},
      {"the machine's own reason comes first",
       {{json::parse(R"([{"kind":"job_started"},{"kind":"error","code":20,"text":"x"}])")},
        {json::parse(R"([{"kind":"job_finished"}])"), kJob, json{{"reason", "STOP requested"}}}},
       false,
       {"job interrupted (Vemro Link): STOP requested"}},
      {"an end that says nothing",
       {{json::parse(R"([{"kind":"job_started"}])")}, {json::parse(R"([{"kind":"job_finished","completed":1}])")}},
       false,
       {"job interrupted (Vemro Link): job interrupted"}},
      {"a lost link ends the job",
       {{json::parse(R"([{"kind":"job_started"},{"kind":"tool_change"}])")},
        {json::parse(R"([{"kind":"lost","text":"cable"}])")}},
       false,
       {"tool change: prompt shown to Vemro Link", "connection lost during the job: cable"}},
      {"events without a kind are skipped",
       {{json::parse(R"([{"kind":7},{"text":"x"},3,{"kind":"job_started"}])")}},
       true,
       {}},
  };
  for (const auto& c : cases) {
    // A new state for each case, so that no owner, kept reason or log line carries over from the
    // case before.
    HubState state("Vemro Link", "Vemro Link", true, 1);
    for (const auto& turn : c.turns) state.tick(state_with(turn.events, turn.job, turn.interrupted), 1000);
    const auto owner = state.service()->job_owner;
    EXPECT_EQ(owner.has_value(), c.owned) << c.name;
    if (owner) {
      EXPECT_TRUE(owner->is_host()) << c.name;
      EXPECT_EQ(owner->since, 1000) << c.name;
    }
    EXPECT_EQ(log_texts(state), c.log) << c.name;
    // The kept reason has to go with the job it explains, or the next job's end would report it.
    EXPECT_EQ(state.service()->job_failure, std::nullopt) << c.name;
  }
}

// The delay counts from the owner's since, 100 here, and must be exceeded: at 105 the owner stays,
// at 105.001 it goes. The tick at 106 shows a job and so keeps the owner, but does not restart the
// delay, since the earlier time 105.001 still ends it afterwards.
TEST(HubStateTick, LetsAStaleOwnerGoOnlyAfterFiveSeconds) {
  vemro::testing::LanguageScope english("en");
  for (const bool interrupted : {false, true}) {
    HubState state("Vemro Link", "Vemro Link", true, 1);
    state.service()->job_owner = JobOwner{JobOwner::Origin::Queued, 3, "tab", "Tablette", 100};
    // No event tells how the job ended, so this object alone decides whether the log says
    // interrupted or finished.
    const json reason = interrupted ? json{{"reason", "controller reset"}} : json(nullptr);
    state.tick(state_with(json::array(), nullptr, reason), 105);
    EXPECT_TRUE(state.service()->job_owner);
    state.tick(state_with(json::array(), kJob, reason), 106);  // a job shows: kept
    EXPECT_TRUE(state.service()->job_owner);
    state.tick(state_with(json::array(), nullptr, reason), 105.001);
    EXPECT_FALSE(state.service()->job_owner);
    EXPECT_EQ(log_texts(state), std::vector<std::string>{interrupted ? "job interrupted (Tablette): controller reset"
                                                                     : "job finished (Tablette)"});
  }
}

TEST(HubStateTick, EndsTheQueuedEntryAndExpiresWaitingOnesAfterTwelveHours) {
  HubState state("Vemro Link", "Vemro Link", true, 1);
  {
    // The handle lives in its own block because tick() below needs the service part too.
    auto service = state.service();
    // The queue numbers its entries from 1 in the order they are added: 1 is marked running next,
    // 2 stays waiting.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(service->queue.submit("tab", "Tablette", json{{"gcode", "G0 X1"}}, 100));
    service->queue.mark_running(1);
    // The owner's job number is what ties the machine's end event to entry 1 of the queue.
    service->job_owner = JobOwner{JobOwner::Origin::Queued, 1, "tab", "Tablette", 100};
  }
  // The state is returned by value, so nothing points into the queue once the temporary handle is
  // gone.
  const auto state_of = [&](std::uint64_t id) { return state.service()->queue.find(id)->state; };
  // At an age of exactly kExpirySeconds the waiting entry stays; half a second more, in the next
  // tick, expires it.
  state.tick(state_with(json::parse(R"([{"kind":"job_finished","completed":true}])")), 100 + JobQueue::kExpirySeconds);
  EXPECT_EQ(state_of(1), QueuedJobState::finished);
  EXPECT_EQ(state_of(2), QueuedJobState::waiting);
  state.tick(state_with(json::array()), 100.5 + JobQueue::kExpirySeconds);
  EXPECT_EQ(state_of(2), QueuedJobState::expired);
}

// A job that the queue lets go of (withdrawn, started, expired by the
// queue or by the main loop's turn) is freed once the service part is let
// go: whoever waits for the part does not wait for a 64 MiB G-code to be
// freed.
TEST(HubState, FreesWhatTheQueueLetsGoOnceTheServicePartIsLetGo) {
  using namespace std::chrono_literals;
  HubState state("Vemro Link", "Vemro Link", true, 1);
  // Whether another thread could take the service part when each job was
  // freed.
  std::vector<bool> part_free;
  // Gives the entry a copy of its request whose deleter tests the service part at the moment of
  // freeing. All watched jobs must be let go before the test ends: state is declared before
  // part_free, so it is destroyed after it, and a late deleter would write to a vector that is
  // gone.
  const auto watched = [&](double added) {
    QueuedJob entry = *JobQueue::make_entry("tab", "Tablette", json{{"gcode", "G0 X1"}}, added);
    entry.request = std::shared_ptr<const vue::StartJobRequest>(
        new vue::StartJobRequest(*entry.request), [&](const vue::StartJobRequest* request) {
          // Shared with the thread, which is detached and may still be waiting for the part after
          // the deleter has given up and returned.
          auto taken = std::make_shared<std::promise<void>>();
          // The part is asked for from another thread, because what counts is whether others can
          // have it while this one is freeing.
          std::thread([&state, taken] {
            (void)state.service();
            taken->set_value();
          }).detach();
          // The time limit turns a part that is still held into a false entry instead of a test
          // that hangs.
          part_free.push_back(taken->get_future().wait_for(10s) == std::future_status::ready);
          delete request;
        });
    return entry;
  };
  const auto add = [&](double added) { return *state.service()->queue.add(watched(added)); };

  // Four jobs, each let go in its own way: the first is withdrawn, the second started, the one
  // added at 0 expires in the queue at 1 + kExpirySeconds, and the one added at 5000 is still too
  // young then and is left for the tick.
  const std::uint64_t withdrawn = add(1000);
  const std::uint64_t started = add(1000);
  add(0);
  add(5000);
  EXPECT_TRUE(state.service()->queue.withdraw(withdrawn, "tab"));
  state.service()->queue.mark_running(started);
  state.service()->queue.expire(1 + JobQueue::kExpirySeconds);
  // Each handle above ended with its statement, so three jobs have been freed by now, each with
  // the part free.
  EXPECT_EQ(part_free, std::vector<bool>(3, true));
  state.tick(state_with(json::array()), 5001 + JobQueue::kExpirySeconds);
  EXPECT_EQ(part_free, std::vector<bool>(4, true));
}

TEST(HubStateTick, ReleasesTheJogHolderWhenItsJogEnds) {
  vemro::testing::LanguageScope french("fr");
  HubState state("Vemro Link", "Vemro Link", true, 1);
  // With no holder, a lost heartbeat concerns nobody and leaves no line.
  state.tick(state_with(json::parse(R"([{"kind":"jog_heartbeat_lost"}])")), 1);
  EXPECT_EQ(log_texts(state), std::vector<std::string>{});

  state.service()->jog_holder = JogHolder{"tel", "Téléphone"};
  state.tick(state_with(json::parse(R"([{"kind":"jog_heartbeat_lost"}])")), 1);
  EXPECT_FALSE(state.service()->jog_holder);
  EXPECT_EQ(log_texts(state), std::vector<std::string>{"déplacement continu arrêté : Téléphone ne le tient plus "
                                                       "(doigt levé ou liaison perdue)"});

  state.service()->jog_holder = JogHolder{"tel", "Téléphone"};
  state.tick(state_with(json::parse(R"([{"kind":"lost","text":"câble"}])")), 1);  // no job: no line
  EXPECT_FALSE(state.service()->jog_holder);
  EXPECT_EQ(log_texts(state), std::vector<std::string>{});
}

// At 600 the device last heard at 0 is forgotten, while the one heard at 500, silent for 100
// seconds, stays.
TEST(HubStateTick, FilesTheLogsAndForgetsSilentDevices) {
  HubState state("Vemro Link", "Vemro Link", true, 1);
  state.service()->clients.record({"old", "Ancien", "10.0.0.2"}, 0);
  state.service()->clients.record({"new", "Récent", "10.0.0.3"}, 500);
  state.tick(json{{"link", "connected"}, {"console", json::array({"a", "b"})}, {"events", json::array({"c"})}}, 600);
  // Two console lines and one event make three entries. The console is then emptied in the stored
  // machine object, as its lines have been filed.
  EXPECT_EQ(state.live()->counter(), 3u);
  EXPECT_EQ(state.live()->machine()["console"], json::array());
  ASSERT_EQ(state.service()->clients.size(), 1u);
  EXPECT_EQ(state.service()->clients.front().device_id, "new");
}

TEST(HubState, ShowsTheMachineInformationWhileNoLinkIsUp) {
  vemro::testing::LanguageScope english("en");
  HubState state("Vemro Link", "Vemro Link", true, 1);
  EXPECT_TRUE(state.live()->machine().is_null());
  auto profile = profiles::DeviceProfile::builtin_3018();
  profile.name = "Atelier";
  state.set_profile(profile, "no USB CNC");
  EXPECT_EQ(state.profile_name(), "Atelier");
  json machine = state.live()->machine();
  // The whole object is compared first because reading a missing key with [] on a non-const json
  // adds it as null, so the check of "job" below could not tell a missing key from a null one.
  EXPECT_EQ(machine, service::machine_json(profile, "no USB CNC")) << machine;
  EXPECT_EQ(machine["link"], "connecting");
  EXPECT_EQ(machine["target"], "");
  EXPECT_EQ(machine["error"], "no USB CNC");
  EXPECT_EQ(machine["job"], nullptr);
  EXPECT_EQ(machine["state"], "unknown");

  // With a link, the link's profile is the machine information, and the
  // stored object is the link's to replace.
  auto link_profile = profile;
  link_profile.name = "Liée";
  auto link = testing::memory_link(link_profile);
  state.set_link(link, std::nullopt);
  EXPECT_EQ(state.current_link(), link);
  EXPECT_EQ(state.profile_name(), "Liée");
  state.tick(json{{"link", "connected"}}, 1);
  state.set_profile(profile, "ignored");
  EXPECT_EQ(state.live()->machine()["link"], "connected");

  // Losing the link drops the owner at once, without the stale delay and without a log line, and
  // the object that stands for a link comes back with the new error.
  state.service()->job_owner = JobOwner{JobOwner::Origin::Direct, 0, "tab", "Tablette", 1};
  state.set_link(nullptr, "cable");
  EXPECT_EQ(state.current_link(), nullptr);
  EXPECT_FALSE(state.service()->job_owner);
  EXPECT_EQ(state.live()->machine()["error"], "cable");
  EXPECT_EQ(log_texts(state), std::vector<std::string>{});
}

// The keys of a link's state, then those its station adds.
constexpr std::string_view kMachineKeys =
    "link target virtual error state grbl_state moving machine work feed spindle_speed spindle flood mist "
    "overrides pins job alarm home firmware message_box remote_job continuous_jog_supported keep_out version "
    "silent stop_on_its_way continuous_jog tool wcs travel sd vacuum axis_homing tool_length tool_change tool_table "
    "tool_changer "
    "console events incidents "
    "probe grid position settings_findings settings_revision tool_setter settings_ready homing_enabled sd_card "
    "sd_files interrupted";

// The object that stands for a link while none is up holds every key of a
// link's state, its station's included, so that clients find the tool
// setter, the settings and card keys and the interrupted job there too.
TEST(HubState, StandsForTheLinkWithEveryKeyOfItsStateAndStation) {
  // What each station key holds while no station is there; tool_setter is left out because it
  // follows the profile and is checked apart.
  const json station_part = {{"probe", nullptr},          {"grid", nullptr},
                             {"position", nullptr},       {"settings_findings", json::array()},
                             {"settings_revision", 0},    {"settings_ready", false},
                             {"homing_enabled", false},   {"sd_card", false},
                             {"sd_files", json::array()}, {"interrupted", nullptr}};
  auto with_setter = profiles::DeviceProfile::builtin_3018();
  with_setter.tool_setter = profiles::ToolSetter{};
  auto without_setter = with_setter;
  without_setter.tool_setter.reset();
  for (const auto& profile : {with_setter, without_setter}) {
    const bool setter = profile.tool_setter.has_value();
    json machine = service::machine_json(profile, std::nullopt);
    std::vector<std::string> expected_keys;
    // Splitting on single spaces needs exactly one between words: the string's pieces each end in
    // a space to keep the last and first words apart, and a doubled space would give an empty key.
    for (const auto word : std::views::split(kMachineKeys, ' ')) expected_keys.emplace_back(std::string_view(word));
    // A json object lists its keys in sorted order, so sorting the expected ones makes the two
    // lists comparable.
    std::ranges::sort(expected_keys);
    std::vector<std::string> keys;
    // The keys are collected before any lookup with [], which would add the missing ones.
    for (const auto& [key, value] : machine.items()) keys.push_back(key);
    EXPECT_EQ(keys, expected_keys) << "tool setter " << setter;
    for (const auto& [key, value] : station_part.items()) EXPECT_EQ(machine[key], value) << key;
    EXPECT_EQ(machine["tool_setter"], setter);
    EXPECT_EQ(machine["link"], "connecting");
    EXPECT_EQ(machine["target"], "");
    EXPECT_EQ(machine["error"], nullptr);
  }
}

// What clears the owners is a link going out, not one coming in: the number recorded while the
// slot was empty survives the first set_link, and both replacing and dropping a link clear it.
TEST(HubState, ForgetsConfirmationOwnersWheneverALinkLeavesTheSlot) {
  HubState state("Vemro Link", "Vemro Link", true, 1);
  const auto profile = profiles::DeviceProfile::builtin_3018();
  const auto owners = [&] { return state.service()->confirmation_owners.owners().size(); };

  state.service()->confirmation_owners.record(1, "a");
  state.set_link(testing::memory_link(profile), std::nullopt);  // into an empty slot
  EXPECT_EQ(owners(), 1u);
  state.set_link(testing::memory_link(profile), std::nullopt);  // replacing a link
  EXPECT_EQ(owners(), 0u);
  state.service()->confirmation_owners.record(1, "a");
  state.set_link(nullptr, std::nullopt);  // dropping it
  EXPECT_EQ(owners(), 0u);
}

TEST(HubState, SaysWhetherAJobRuns) {
  HubState state("Vemro Link", "Vemro Link", true, 1);
  EXPECT_FALSE(state.job_running());
  state.tick(state_with(json::array(), kJob), 1);
  EXPECT_TRUE(state.job_running());
  state.tick(state_with(json::array(), nullptr), 1);
  EXPECT_FALSE(state.job_running());
  // An owner alone is enough, even a default one while the last state shows no job: a job counts
  // as running if either is there.
  state.service()->job_owner = JobOwner{};
  EXPECT_TRUE(state.job_running());
}

// A second pending profile replaces the first instead of queueing behind it, and taking it leaves
// nothing for the next call.
TEST(HubState, KeepsTheLastProfileSentAndTheNewest300LogLines) {
  HubState state("Vemro Link", "Vemro Link", true, 1);
  EXPECT_EQ(state.take_pending_profile(), std::nullopt);
  auto first = profiles::DeviceProfile::builtin_3018();
  auto second = first;
  second.name = "Seconde";
  state.set_pending_profile(first);
  state.set_pending_profile(second);
  EXPECT_EQ(state.take_pending_profile(), second);
  EXPECT_EQ(state.take_pending_profile(), std::nullopt);

  for (int i = 0; i <= 300; ++i) state.log_locked("line " + std::to_string(i));
  const auto lines = log_texts(state);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 300");
}

}  // namespace
}  // namespace vemro::hub
