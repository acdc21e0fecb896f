// The job and command handlers on a hub state whose link is an in-memory
// GRBL controller, with the stored machine object set by the test: the
// start's busy and refusal paths, the take-over of a suspended job after
// 60 s, and a STOP during a command that waits for the session.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "hub/log_texts.hpp"
#include "memory_machine.hpp"
#include "protocol/plain_station.hpp"
#include "support/language_scope.hpp"

namespace vemro::hub {
namespace {

using http_server::HttpAnswer;
using http_server::HttpRequest;

using namespace std::chrono_literals;
using nlohmann::json;

const ClientIdentity kA{"tab-a", "A", "127.0.0.1"};
const ClientIdentity kB{"tab-b", "B", "127.0.0.2"};
const nlohmann::json kJog = {{"dx", 1}, {"dy", 0}, {"dz", 0}, {"feed", 1000}};

json body_of(const HttpAnswer& answer) { return json::parse(answer.body); }

using testing::log_texts;

// The plain station, noting where the G-code that each start brings lies.
class WatchingStation final : public vue::CommandStation {
 public:
  std::vector<const char*> starts;

  station::JobRecords& job_records() override { return station_.job_records(); }
  std::optional<vue::CommandAnswer> handle_command(const vue::MachineCommand& command, link::Link& link,
                                                   vue::PendingConfirmations& confirmations) override {
    return plain_.handle_command(command, link, confirmations);
  }
  vue::CommandAnswer start_job(const vue::StartJobRequest& request, link::Link& link,
                               vue::PendingConfirmations& confirmations, vue::JobTiming timing,
                               link::StartCheck checked) override {
    starts.push_back(request.gcode.view().data());
    return plain_.start_job(request, link, confirmations, std::move(timing), std::move(checked));
  }
  vue::CommandAnswer plan_settings_write(link::Link& link, vue::SettingValues settings, bool vendor) override {
    return plain_.plan_settings_write(link, std::move(settings), vendor);
  }
  void after_command(const vue::MachineCommand&, link::Link&) override {}
  void cancel_on_stop() override {}
  void on_machine_update(const vue::LinkStatus&, link::Link&, vue::StationClock) override {}
  bool busy() const override { return false; }
  void write_state(nlohmann::json&) const override {}

 private:
  link::PlainStation station_;
  vue::PlainCommandStation plain_{station_};
};

class JobRoutes : public ::testing::Test {
 protected:
  // With a watching station, or the link's plain one.
  explicit JobRoutes(bool watching = false) {
    link::StationFactory make_station;
    if (watching) {
      make_station = [this](const profiles::DeviceProfile&) {
        auto made = std::make_unique<WatchingStation>();
        station_ = made.get();
        return made;
      };
    }
    link_ = testing::memory_link(profiles::DeviceProfile::builtin_3018(), &peer_, std::move(make_station));
    // The controller greets, as a GRBL does when its port opens, so that the
    // start-up queries go at once: a start is refused until the controller
    // has answered them and its report says Idle.
    peer_->send("Grbl 1.1h ['$' for help]\r\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (link::LinkStatus status = link_->status();
         (status.grbl_state.kind != machine::GrblState::Idle || !status.travel) &&
         std::chrono::steady_clock::now() < deadline;
         status = link_->status()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state_.set_link(link_, std::nullopt);
    show_machine(nullptr);
    pair(kA);
    pair(kB);
    (void)state_.take_log_lines();
  }

  void pair(const ClientIdentity& client, double ago = 0) {
    auto service = state_.service();
    HubState::note_client(*service, client, unix_time_now() - ago);
  }

  // The stored machine object, as a turn of the main loop would leave it.
  void show_machine(json job) {
    state_.tick(json{{"link", "connected"}, {"job", std::move(job)}, {"events", json::array()}}, unix_time_now());
  }

  std::uint64_t ask(const ClientIdentity& client, std::string_view action = "start_job") {
    const HttpAnswer asked = service::call(state_, client, "ask", json{{"action", action}});
    EXPECT_EQ(asked.status, 200) << asked.body;
    return body_of(asked)["result"]["id"].get<std::uint64_t>();
  }

  std::uint64_t submit(const ClientIdentity& client, std::string name = "piece.nc") {
    const HttpAnswer submitted = service::submit_job(state_, client, json{{"file", name}, {"gcode", "G0 X1\nG0 X0\n"}});
    EXPECT_EQ(submitted.status, 202) << submitted.body;
    return body_of(submitted)["id"].get<std::uint64_t>();
  }

  const QueuedJob& entry(std::uint64_t id) {
    const QueuedJob* found = state_.service()->queue.find(id);
    EXPECT_NE(found, nullptr);
    return *found;
  }

  vemro::testing::LanguageScope english_{"en"};
  HubState state_{"Vemro Link", "atelier", true, 7};
  WatchingStation* station_ = nullptr;  // the link's, when watching
  std::shared_ptr<link::MemoryPeer> peer_;
  std::shared_ptr<link::Link> link_;
};

class WatchedJobRoutes : public JobRoutes {
 protected:
  WatchedJobRoutes() : JobRoutes(true) {}
};

// The start hands the queued job to the machine by reference: the station
// gets the very bytes that came in the job's body, and a job whose start is
// refused waits whole in the queue, as it was.
TEST_F(WatchedJobRoutes, StartsTheQueuedJobWithoutCopyingIt) {
  const std::uint64_t id = submit(kA);
  const vue::StartJobRequest* queued = entry(id).request.get();
  const char* text = queued->gcode.view().data();

  // The link refuses: a number asked for another action.
  EXPECT_EQ(service::start_job(state_, kA, id, ask(kA, "spindle_on"), false).status, 409);
  EXPECT_EQ(entry(id).request.get(), queued);
  const HttpAnswer started = service::start_job(state_, kA, id, ask(kA), false);
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_NE(station_, nullptr);
  EXPECT_EQ(station_->starts, (std::vector<const char*>{text, text}));
  EXPECT_FALSE(entry(id).request);
}

TEST_F(JobRoutes, StartsAQueuedJobForItsOwnerOrWhoTakesIt) {
  const std::uint64_t first = submit(kA);
  EXPECT_EQ(service::start_job(state_, kA, first, 99, false).body,
            R"({"error":"this confirmation was not requested by this device: the question must be asked here"})");
  const std::uint64_t number = ask(kA);
  EXPECT_EQ(service::start_job(state_, kB, first, number, true).status, 403);  // not B's number
  EXPECT_EQ(service::start_job(state_, kA, 42, number, false).body, R"({"error":"job not found in the queue"})");
  // Every refusal before the start reaches the machine leaves the number to
  // the device that asked for it.
  EXPECT_TRUE(state_.service()->confirmation_owners.belongs_to(number, "tab-a"));

  const std::uint64_t taken = ask(kB);
  const HttpAnswer refused = service::start_job(state_, kB, first, taken, false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"only the device that queued this job can start it"})");
  EXPECT_TRUE(state_.service()->confirmation_owners.belongs_to(taken, "tab-b"));
  (void)log_texts(state_);

  const HttpAnswer started = service::start_job(state_, kB, first, taken, true);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(body_of(started)["id"], first);
  EXPECT_TRUE(body_of(started)["result"].is_object()) << started.body;
  EXPECT_EQ(entry(first).state, QueuedJobState::running);
  EXPECT_EQ(entry(first).owner_id, "tab-b");
  {
    auto service = state_.service();
    ASSERT_TRUE(service->job_owner);
    EXPECT_EQ(service->job_owner->origin, JobOwner::Origin::Queued);
    EXPECT_EQ(service->job_owner->job_id, first);
    EXPECT_EQ(service->job_owner->device_id, "tab-b");
    // The number is spent for the hub as well.
    EXPECT_FALSE(service->confirmation_owners.belongs_to(taken, "tab-b"));
  }
  EXPECT_EQ(log_texts(state_),
            (std::vector<std::string>{"\u201cpiece.nc\u201d, queued by A, taken by B to start it at the machine",
                                      "\u201cpiece.nc\u201d confirmed on B: job started"}));
  const std::uint64_t again = ask(kB);
  EXPECT_EQ(service::start_job(state_, kB, first, again, false).body,
            R"({"error":"this job is no longer waiting in the queue"})");
  EXPECT_TRUE(state_.service()->confirmation_owners.belongs_to(again, "tab-b"));
}

TEST_F(JobRoutes, LeavesTheJobWaitingWhenTheMachineIsBusyOrRefuses) {
  const std::uint64_t id = submit(kA);

  // Busy with another device's job.
  std::uint64_t number = ask(kA);
  state_.service()->job_owner = JobOwner{JobOwner::Origin::Direct, 0, "tab-b", "B", unix_time_now()};
  EXPECT_EQ(service::start_job(state_, kA, id, number, false).body,
            R"({"error":"machine busy with B's job: yours waits in Vemro Link's queue","queued":1})");
  EXPECT_EQ(entry(id).state, QueuedJobState::waiting);
  EXPECT_EQ(entry(id).message, "machine busy with B's job: yours waits in Vemro Link's queue");

  // Busy with a job the machine shows and nobody owns.
  state_.service()->job_owner.reset();
  show_machine(json{{"file", "other.nc"}});
  EXPECT_EQ(service::start_job(state_, kA, id, number, false).body,
            R"({"error":"machine busy: the job waits in Vemro Link's queue","queued":1})");
  EXPECT_EQ(entry(id).message, "machine busy: the job waits in Vemro Link's queue");
  EXPECT_TRUE(state_.service()->confirmation_owners.belongs_to(number, "tab-a"));  // still usable
  show_machine(nullptr);

  // The link refuses: a number asked for another action.
  number = ask(kA, "spindle_on");
  const HttpAnswer refused = service::start_job(state_, kA, id, number, false);
  EXPECT_EQ(refused.status, 409);
  const json answer = body_of(refused);
  EXPECT_EQ(answer["queued"], id);
  ASSERT_TRUE(answer["error"].is_string());
  EXPECT_EQ(entry(id).state, QueuedJobState::waiting);
  EXPECT_EQ(entry(id).message, answer["error"]);
  EXPECT_FALSE(state_.service()->confirmation_owners.belongs_to(number, "tab-a"));

  // Without a machine the job waits as well.
  state_.set_link(nullptr, std::nullopt);
  EXPECT_EQ(service::start_job(state_, kA, id, number, false).status, 403);  // owners went with the link
  state_.service()->confirmation_owners.record(number, "tab-a");
  EXPECT_EQ(service::start_job(state_, kA, id, number, false).body,
            R"({"error":"no machine connected to Vemro Link","queued":1})");
  EXPECT_EQ(entry(id).message, "no machine connected to Vemro Link");
}

TEST_F(JobRoutes, RefusesOnSubmissionAJobThatNoStartCouldRead) {
  struct Case {
    json job;
    std::string_view answer;  // empty: queued
  };
  const Case cases[] = {
      {{{"kind", "laser"}}, R"j({"error":"machine command: missing or invalid value (kind)"})j"},
      {{{"tools", json::parse(R"([{"number":-1,"diameter":3}])")}},
       R"j({"error":"machine command: missing or invalid value (tools)"})j"},
      {{{"executed", 5}}, R"j({"error":"machine command: missing or invalid value (executed)"})j"},
      {{{"heights", {{"safe_z", 5}}}}, R"j({"error":"machine command: missing or invalid value (heights)"})j"},
      // Nothing the start would send: it would find the job empty.
      {{{"gcode", "(facing)\r\n%\n  ; end\n"}}, R"j({"error":"the job is empty"})j"},
      // What the start reads the same way, or brings itself, is no reason.
      {{{"kind", "frame"}, {"tools", json::parse(R"([{"number":3,"diameter":6}])")}}, ""},
      {{{"confirmation", "soon"}, {"kind", 7}}, ""},
  };
  std::size_t queued = 0;
  for (const Case& c : cases) {
    json job = c.job;
    if (!job.contains("gcode")) job["gcode"] = "G0 X1\nG0 X0\n";
    const HttpAnswer answer = service::submit_job(state_, kA, job);
    if (c.answer.empty()) {
      EXPECT_EQ(answer.status, 202) << job.dump() << " " << answer.body;
      ++queued;
    } else {
      EXPECT_EQ(answer.status, 400) << job.dump();
      EXPECT_EQ(answer.body, c.answer) << job.dump();
    }
  }
  EXPECT_EQ(state_.service()->queue.entries().size(), queued);
}

TEST_F(JobRoutes, EndsTheQueuedJobWithTheMachineOrTheLink) {
  const std::uint64_t id = submit(kA);
  ASSERT_EQ(service::start_job(state_, kA, id, ask(kA), false).status, 200);
  state_.tick(
      json{{"link", "connected"}, {"job", nullptr}, {"events", json::parse(R"([{"kind":"lost","text":"cable"}])")}},
      unix_time_now());
  EXPECT_EQ(entry(id).state, QueuedJobState::interrupted);
  EXPECT_EQ(entry(id).message, "connection lost: cable");
  EXPECT_FALSE(entry(id).request);

  const std::uint64_t next = submit(kA);
  const HttpAnswer started = service::start_job(state_, kA, next, ask(kA), false);
  ASSERT_EQ(started.status, 200) << started.body;
  state_.set_link(nullptr, std::nullopt);
  EXPECT_EQ(entry(next).state, QueuedJobState::interrupted);
  EXPECT_EQ(entry(next).message, "machine disconnected");
}

TEST_F(JobRoutes, HandsASuspendedJobToAnotherDeviceAfterSixtySeconds) {
  const std::uint64_t id = submit(kA);
  ASSERT_EQ(service::start_job(state_, kA, id, ask(kA), false).status, 200);
  show_machine(json{{"file", "piece.nc"}, {"state", {{"kind", "running"}}}});
  (void)log_texts(state_);

  // Running: B may pause, nothing else.
  EXPECT_EQ(service::call(state_, kB, "jog", kJog).body,
            R"({"error":"a job started by A is running: from this device, only pause and stop are possible"})");
  EXPECT_EQ(service::call(state_, kB, "pause", json::object()).status, 200);
  EXPECT_EQ(log_texts(state_), std::vector<std::string>{"pause requested by B"});

  show_machine(json{{"file", "piece.nc"}, {"state", {{"kind", "paused"}}}});
  pair(kA, 59);
  EXPECT_EQ(service::call(state_, kB, "ask", json{{"action", "resume_job"}}).status, 409);
  // A front-end beside A that sends a new device id with every request
  // pushes A's other devices out of the list, never A itself while it owns
  // the job, and is not told on the console.
  (void)log_texts(state_);
  for (int i = 0; i < 100; ++i) pair({"careless" + std::to_string(i), "Studio", kA.peer});
  EXPECT_EQ(service::call(state_, kB, "ask", json{{"action", "resume_job"}}).status, 409);
  EXPECT_EQ(log_texts(state_).size(), 31u);
  pair(kA, 61);
  const std::uint64_t number = ask(kB, "resume_job");
  EXPECT_EQ(log_texts(state_), std::vector<std::string>{"B takes over the suspended job of A, who is away"});
  EXPECT_EQ(state_.service()->job_owner->device_id, "tab-b");
  // Now A is the other device.
  EXPECT_EQ(service::call(state_, kA, "zero", json::object()).status, 409);
  EXPECT_TRUE(state_.service()->confirmation_owners.belongs_to(number, "tab-b"));
}

TEST_F(JobRoutes, AnswersCommandsByTheHubsOwnRules) {
  // A number asked by A is no confirmation of B's.
  const std::uint64_t number = ask(kA, "spindle_on");
  EXPECT_EQ(service::call(state_, kB, "spindle_on", json{{"rpm", 1000}, {"confirmation", number}}).body,
            R"({"error":"this confirmation was not requested by this device: the question must be asked here"})");
  EXPECT_EQ(
      service::call(state_, kB, "start_job", json{{"file", "a"}, {"gcode", "G0 X1"}, {"confirmation", number}}).status,
      403);
  EXPECT_TRUE(state_.service()->queue.entries().empty());

  // The continuous jog belongs to who started it.
  EXPECT_EQ(service::call(state_, kB, "jog_heartbeat", json::object()).body, R"({"ignored":true,"result":null})");
  state_.service()->jog_holder = JogHolder{"tab-a", "A"};
  EXPECT_EQ(service::call(state_, kB, "jog_heartbeat", json::object()).body, R"({"ignored":true,"result":null})");
  EXPECT_EQ(service::call(state_, kA, "jog_heartbeat", json::object()).body, R"({"result":null})");
  EXPECT_EQ(service::call(state_, kB, "jog_cancel", json::object()).status, 200);
  EXPECT_FALSE(state_.service()->jog_holder);

  // The 65th ask pushes the first number out of the hub's record.
  const std::uint64_t first = ask(kA, "spindle_on");
  for (int i = 0; i < 64; ++i) ask(kA, "spindle_on");
  EXPECT_EQ(service::call(state_, kA, "spindle_on", json{{"rpm", 1000}, {"confirmation", first}}).status, 403);
}

TEST_F(JobRoutes, RefusesNumbersNoMachineCanUseBeforeAnyLineGoes) {
  struct Case {
    std::string_view op;
    json args;
    std::string_view error;
  };
  const Case cases[] = {
      {"jog",
       {{"dx", 1}, {"dy", 0}, {"dz", 0}, {"feed", 1e300}},
       "invalid value: feed must be from 0.001 to 100000 mm/min"},
      // Above 0, but written as F0: the controller would refuse the line.
      {"jog",
       {{"dx", 0.01}, {"dy", 0}, {"dz", 0}, {"feed", 1e-4}},
       "invalid value: feed must be from 0.001 to 100000 mm/min"},
      {"probe_z", {{"thickness", -1e300}}, "invalid value: thickness must be from -100000 to 100000 mm"},
      {"start_job",
       {{"file", "a.nc"}, {"gcode", "G0 X1"}, {"confirmation", ask(kA)}, {"estimate", 1e300}},
       "invalid value: estimate must be at most 10000000 s"},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = service::call(state_, kA, c.op, c.args);
    EXPECT_EQ(answer.status, 400) << c.op;
    EXPECT_EQ(body_of(answer), json({{"error", c.error}})) << c.op;
  }
  EXPECT_TRUE(state_.service()->queue.entries().empty());

  // The jog that follows, at the least feed a line writes, is the first
  // move to reach the controller.
  ASSERT_EQ(service::call(state_, kA, "jog", json{{"dx", 1}, {"dy", 0}, {"dz", 0}, {"feed", 0.001}}).status, 200);
  ASSERT_TRUE(peer_->wait_received([](std::string_view w) { return w.find("$J=") != std::string_view::npos; }, 5s));
  const std::string received = peer_->received();
  EXPECT_EQ(received.find("$J="), received.find("$J=G91 G21 X1 F0.001\n")) << received;
  EXPECT_EQ(received.find("G38"), std::string::npos) << received;
}

TEST_F(JobRoutes, QueuesAndStartsInOneCall) {
  const std::uint64_t number = ask(kA);
  const HttpAnswer started =
      service::call(state_, kA, "start_job", json{{"file", "un.nc"}, {"gcode", "G0 X1"}, {"confirmation", number}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(body_of(started)["id"], 1);
  EXPECT_EQ(entry(1).state, QueuedJobState::running);
  // A job the queue refuses is answered as the queue answers it.
  EXPECT_EQ(service::call(state_, kA, "start_job", json{{"file", "a"}, {"gcode", " "}, {"confirmation", ask(kA)}}).body,
            R"({"error":"empty job"})");
}

// A start whose job is still being checked when another device's STOP
// comes: the controller is reset at once, the start is answered as
// cancelled by the STOP, and the job waits in the queue, none of its lines
// sent. (Should the STOP come before the start took the STOP count, the
// job starts, and the test tries again.)
TEST_F(JobRoutes, AStopDuringAStartsCheckResetsTheControllerAndTheJobWaits) {
  std::string gcode = "G21 G91 G1 F1000\n";
  for (int i = 0; i < 100'000; ++i) gcode += "X0.25\nX-0.25\n";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const HttpAnswer submitted = service::submit_job(state_, kA, json{{"file", "long.nc"}, {"gcode", gcode}});
    ASSERT_EQ(submitted.status, 202) << submitted.body;
    const std::uint64_t id = body_of(submitted)["id"].get<std::uint64_t>();
    const std::uint64_t number = ask(kA);
    const std::size_t resets = std::ranges::count(peer_->received(), '\x18');
    // What an earlier attempt's started job sent is no line of this one.
    const std::size_t received_before = peer_->received().size();
    std::atomic<bool> begun{false};
    bool reset_first = false;
    std::optional<HttpAnswer> started;
    std::thread start([&] {
      begun = true;
      started = service::start_job(state_, kA, id, number, false);
      reset_first = static_cast<std::size_t>(std::ranges::count(peer_->received(), '\x18')) > resets;
    });
    while (!begun) std::this_thread::yield();
    std::this_thread::sleep_for(5ms * (1 << attempt));  // the check under way, the STOP count taken
    EXPECT_EQ(service::stop(state_, "B").body, R"({"result":null})");
    start.join();
    if (started->status != 200) {
      EXPECT_EQ(json::parse(started->body), json({{"error", "command cancelled by STOP"}, {"queued", id}}));
      EXPECT_TRUE(reset_first) << "the STOP waited for the job's check";
      EXPECT_EQ(peer_->received().find("X0.25", received_before), std::string::npos)
          << "a line of the cancelled job went";
      EXPECT_EQ(entry(id).state, QueuedJobState::waiting);
      EXPECT_EQ(entry(id).message, "command cancelled by STOP");
      EXPECT_FALSE(state_.service()->job_owner);
      return;
    }
    // Started: the next attempt finds the machine free again.
    state_.service()->job_owner.reset();
    // Its lines went before the STOP's reset, and none after it.
    ASSERT_TRUE(peer_->wait_received(
        [&](std::string_view w) {
          const std::size_t line = w.find("X0.25");
          return line != w.npos && w.find('\x18', line) != w.npos;
        },
        7500ms));
    peer_->take_received();
  }
  FAIL() << "no STOP came during the start's check";
}

// A withdrawal and a start of the same waiting job never both succeed: the
// start takes the job before it reaches the machine, and a withdrawal
// meanwhile is refused; once a start has been refused, the job waits and
// its withdrawal wins, and a later start finds it withdrawn and sends
// nothing.
TEST_F(JobRoutes, AStartAndAWithdrawalOfOneJobNeverBothSucceed) {
  const std::uint64_t id = submit(kA);
  const std::uint64_t number = ask(kA);
  const std::uint64_t other = ask(kA);
  {
    // The session is busy: the start waits for it, its job taken.
    std::promise<void> entered;
    std::promise<void> release;
    std::thread busy([&, released = release.get_future().share()] {
      (void)link_->call<int>([&](link::Session&) -> std::expected<int, link::LinkError> {
        entered.set_value();
        released.wait_for(7500ms);
        return 0;
      });
    });
    entered.get_future().wait();
    auto started = std::async(std::launch::async, [&] { return service::start_job(state_, kA, id, number, false); });
    for (const auto limit = std::chrono::steady_clock::now() + 7500ms;
         !entry(id).starting && std::chrono::steady_clock::now() < limit;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(service::withdraw_job(state_, kA, id).body,
              R"({"error":"this job is no longer waiting: it can no longer be removed"})");
    EXPECT_EQ(service::start_job(state_, kA, id, other, false).body,
              R"({"error":"this job is no longer waiting in the queue"})");
    release.set_value();
    busy.join();
    EXPECT_EQ(started.get().status, 200);
    EXPECT_EQ(entry(id).state, QueuedJobState::running);
  }

  state_.service()->job_owner.reset();
  const std::uint64_t next = submit(kA, "next.nc");
  ASSERT_EQ(service::start_job(state_, kA, next, ask(kA, "spindle_on"), false).status, 409);
  const std::optional<std::string> refusal = entry(next).message;
  ASSERT_TRUE(refusal);
  EXPECT_EQ(service::withdraw_job(state_, kA, next).body, json({{"withdrawn", next}}).dump());
  peer_->take_received();
  EXPECT_EQ(service::start_job(state_, kA, next, ask(kA), false).body,
            R"({"error":"this job is no longer waiting in the queue"})");
  EXPECT_EQ(entry(next).state, QueuedJobState::withdrawn);
  EXPECT_EQ(entry(next).message, refusal);
  EXPECT_EQ(peer_->received().find("G0 X1"), std::string::npos);
}

TEST_F(JobRoutes, StopsAtOnceWhileACommandWaitsForTheSession) {
  // The command must wait behind the busy session when the STOP comes; the
  // test cannot see the session's queue, so it gives the command a moment,
  // and tries again, longer, if that was not enough (the command then ran
  // after the STOP).
  std::optional<HttpAnswer> cancelled;
  int attempts = 0;
  for (; attempts < 5 && !cancelled; ++attempts) {
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> busy_over{false};
    std::thread busy([&, released = release.get_future().share()] {
      (void)link_->call<int>([&](link::Session&) -> std::expected<int, link::LinkError> {
        entered.set_value();
        released.wait_for(5s);
        busy_over = true;
        return 0;
      });
    });
    entered.get_future().wait();
    auto waiting = std::async(std::launch::async, [&] { return service::call(state_, kA, "home", json::object()); });
    std::this_thread::sleep_for(50ms * (1 << attempts));

    const std::uint64_t stops = link_->stops_requested();
    EXPECT_EQ(service::stop(state_, "B").body, R"({"result":null})");
    EXPECT_EQ(service::call(state_, kB, "emergency_stop", json("anything")).body, R"({"result":null})");
    EXPECT_FALSE(busy_over) << "the STOP waited for the session";
    EXPECT_EQ(link_->stops_requested(), stops + 2);

    release.set_value();
    const HttpAnswer answer = waiting.get();
    busy.join();
    if (answer.status == 409) cancelled = answer;
  }
  ASSERT_TRUE(cancelled) << "the command was never cancelled";
  EXPECT_EQ(cancelled->body, R"({"error":"command cancelled by STOP"})");
  EXPECT_EQ(log_texts(state_), std::vector<std::string>(static_cast<std::size_t>(2 * attempts), "STOP requested by B"));
}

}  // namespace
}  // namespace vemro::hub
