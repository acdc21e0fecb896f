// The station against the simulated GRBL controller (and once a simulated
// Duet board): its tick fed with chosen events, and its commands through
// the client protocol's dispatcher.
#include "station/station.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/dispatch.hpp"
#include "link/link.hpp"
#include "platform/file_ops.hpp"
#include "profiles/profile_reader.hpp"
#include "protocol/protocol_harness.hpp"
#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"
#include "virtual/virtual_machine.hpp"

namespace vemro::station {
namespace {

using namespace std::chrono_literals;
using vue::testing::run;
using vue::testing::StateLog;
using vue::testing::text_of;

profiles::DeviceProfile grbl_profile() {
  profiles::DeviceProfile profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  profile.id = "atelier";
  return profile;
}

link::LinkEvent machine_event(machine::MachineEvent event) { return link::link_event::Machine{std::move(event)}; }

class StationOnSimulator : public ::testing::Test {
 protected:
  // With homing on, the controller waits in alarm for its homing cycle,
  // which runs 20 times faster than life.
  void start(bool homing = false, std::optional<std::filesystem::path> folder = std::nullopt,
             FileSteps* record_steps = nullptr) {
    start_on(vue::testing::simulated_grbl(profile_, homing, homing ? 20.0 : 1.0), std::move(folder), {},
             record_steps);
  }

  void start_on(const std::shared_ptr<virt::VirtualMachine>& machine, std::optional<std::filesystem::path> folder,
                machine::BoardFileTools board_file_tools = {}, FileSteps* record_steps = nullptr) {
    // Opened as a real machine would be, so that its job records reach the disk.
    link_ = vue::testing::start_link(machine->open_transport(), profile_, Station::factory(), std::move(folder),
                                     nullptr, std::move(board_file_tools), record_steps);
    ASSERT_TRUE(link_);
    states_.emplace(*link_);
    ASSERT_TRUE(states_->wait_for(
        [this](const json::Value& s) { return s["link"] == "connected" && states_->has_event("settings"); }, 10s,
        "settings read"));
  }

  std::uint64_t ask(std::string_view action) {
    const auto answer = run(*link_, "ask", R"({"action": ")" + std::string(action) + R"("})");
    EXPECT_TRUE(answer) << text_of(answer);
    return answer ? (*answer)["id"].get<std::uint64_t>() : 0;
  }

  // A job started with a fresh confirmation: the start's answer.
  std::string start_job(nlohmann::json arguments) {
    arguments["confirmation"] = ask("start_job");
    return text_of(run(*link_, "start_job", arguments.dump()));
  }

  vemro::testing::LanguageScope english_{"en"};
  profiles::DeviceProfile profile_ = grbl_profile();
  std::shared_ptr<link::Link> link_;
  std::optional<StateLog> states_;
};

// The tick, fed with the events of chosen state copies; the link answers
// the station's queries.
TEST_F(StationOnSimulator, TheFirstReasonOfAnInterruptedJobStaysAndACompletedJobLeavesNoFiles) {
  start();
  Station station(profile_);
  JobRecords& records = station.job_records();
  std::uint64_t now = 0;
  const auto tick = [&](bool running, std::vector<link::LinkEvent> events) {
    vue::LinkStatus copy;
    if (running) copy.job_file = "a.nc";
    copy.events = std::move(events);
    station.on_machine_update(copy, *link_, {now += 50, 0});
  };

  records.start(InterruptedJob{.file = "a.nc", .gcode = "G0 X1\n"}, now);
  tick(true, {machine_event(machine::event::Alarm{"Hard limit", 1})});
  station.after_command(vue::testing::command("soft_reset"), *link_);
  tick(false, {machine_event(machine::event::JobEnded{false})});
  ASSERT_TRUE(records.interrupted() && records.interrupted()->summary);
  EXPECT_EQ(records.interrupted()->summary->reason, "alarm 1: Hard limit");

  records.start(InterruptedJob{.file = "b.nc", .gcode = "G0 X1\n"}, now);
  tick(false, {});
  EXPECT_EQ(records.interrupted()->summary->reason, "unknown cause");

  // A board that restarted by itself: a greeting that tells of it.
  records.start(InterruptedJob{.file = "d.nc", .gcode = "G0 X1\n"}, now);
  tick(true, {machine_event(machine::event::ControllerGreeted{"Grbl 1.1 [Marlin]", machine::ControllerKind::Marlin,
                                                              "the board restarted by itself"})});
  tick(false, {machine_event(machine::event::JobEnded{false})});
  EXPECT_EQ(records.interrupted()->summary->reason, "the board restarted");

  records.start(InterruptedJob{.file = "c.nc", .gcode = "G0 X1\n"}, now);
  (void)records.take_file_ops();
  tick(false, {machine_event(machine::event::JobEnded{true})});
  EXPECT_FALSE(records.interrupted());
  EXPECT_EQ(records.take_file_ops(), std::vector<InterruptedFileOp>{file_op::Remove{}});
}

TEST_F(StationOnSimulator, TheRecordIsRewrittenAtMostOnceASecondWhileLinesAreAcknowledged) {
  start();
  Station station(profile_);
  station.job_records().start(InterruptedJob{.file = "a.nc", .gcode = "G0 X1\n"}, 0);
  (void)station.job_records().take_file_ops();
  vue::LinkStatus copy;
  copy.job_file = "a.nc";
  std::size_t writes = 0;
  for (std::uint64_t now = 10; now <= 2500; now += 10) {
    copy.acked = now;
    station.on_machine_update(copy, *link_, {now, 0});
    writes += station.job_records().take_file_ops().size();
  }
  EXPECT_EQ(writes, 2u);
  station.on_machine_update(copy, *link_, {3500, 0});
  EXPECT_EQ(station.job_records().take_file_ops().size(), 1u) << "the last count is written";
  // No write while the count stands still.
  for (std::uint64_t now = 3510; now <= 6000; now += 10) station.on_machine_update(copy, *link_, {now, 0});
  EXPECT_TRUE(station.job_records().take_file_ops().empty());
}

TEST_F(StationOnSimulator, AJobRunsToItsEndAndAHubKilledMidJobShowsTheJobInterrupted) {
  vemro::testing::TempFolder folder;
  start(false, folder.path());
  const auto job_folder = folder.path() / "Jobs interrompus" / "atelier";
  EXPECT_EQ(start_job({{"file", "quick.nc"}, {"gcode", "G1 X-1 F6000\nG0 X0\n"}}).substr(0, 10), R"({"lines":2)");
  ASSERT_TRUE(states_->wait_for([](const json::Value& s) { return s["job"].is_null(); }, 10s, "job ended"));
  EXPECT_TRUE(states_->last()["interrupted"].is_null());
  EXPECT_FALSE(std::filesystem::exists(job_folder / "job.nc"));

  // A slow job, then the hub gone without closing anything.
  ASSERT_EQ(start_job({{"file", "slow.nc"}, {"gcode", "G1 X-10 F60\nG0 X0\n"}}).substr(0, 10), R"({"lines":2)");
  EXPECT_TRUE(std::filesystem::exists(job_folder / "job.json"));
  link_.reset();
  // The link's session, closed, journaled the job's end; without that line
  // the record written while the job ran is all there is.
  const auto journal = folder.path() / "journal" / "usinages.jsonl";
  for (const bool journaled : {true, false}) {
    if (!journaled) {
      std::istringstream lines(vemro::testing::read_text(journal));
      std::string kept;
      for (std::string line; std::getline(lines, line);) {
        if (line.find(R"("event":"interrupted")") == std::string::npos) kept += line + "\n";
      }
      vemro::testing::write_text(journal, kept);
    }
    start(false, folder.path());
    const auto interrupted = states_->poll()["interrupted"];
    ASSERT_TRUE(interrupted.is_object()) << json::to_compact(states_->last());
    EXPECT_EQ(interrupted["reason"], journaled ? "connection closed during the job" : "Vemro stopped during the job");
    EXPECT_EQ(interrupted["file"], "slow.nc");
    link_.reset();
  }
}

TEST_F(StationOnSimulator, FramesAndDryRunsNeverTurnTheSpindleAndTheirConfirmationIsGone) {
  start();
  const std::uint64_t number = ask("start_job");
  const std::string confirmation = std::to_string(number);
  EXPECT_EQ(text_of(run(*link_, "start_job",
                        R"({"file": "f.nc", "gcode": "G0 X1\nM3 S12000", "kind": "dry_run", "confirmation": )" +
                            confirmation + "}")),
            "error: this G-code starts the spindle: a frame or a dry run must never turn it on");
  EXPECT_EQ(
      text_of(run(*link_, "start_job", R"({"file": "f.nc", "gcode": "G0 X1", "confirmation": )" + confirmation + "}")),
      "error: confirmation missing, expired or already used: ask for it again");
}

TEST_F(StationOnSimulator, ZonesAreCheckedAgainWhenAJobStartsAndGuardStartupLines) {
  start();
  EXPECT_EQ(text_of(run(*link_, "keep_out_check", R"({"lines": ["$N0=G21"]})")), "null");

  profiles::KeepOutZone clamp;
  clamp.name = "Clamp";
  clamp.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{-30, -30, 20, 20}};
  profile_.keep_out = {clamp};
  link_.reset();
  start();
  const std::string refused = text_of(run(*link_, "keep_out_check", R"({"lines": ["$N0=G21"]})"));
  EXPECT_EQ(refused,
            "\"No-go zones cannot be checked: “$N0=G21” changes the controller startup lines, run at every reset "
            "without any check by Vemro. Turn the zones off to do this.\"");
  const std::string started = start_job({{"file", "clamp.nc"}, {"gcode", "G0 X-20 Y-20\nG0 X0 Y0\n"}});
  EXPECT_TRUE(started.starts_with("error: ") && started.find("Clamp") != std::string::npos) << started;
}

// The profile's zones reach the checks normalised, whether the link opens
// with them or a profile update brings them: a negative margin counts as 0,
// so the tool's radius still keeps it out of the zone, and a zone drawn
// without an area is told on the console, since it protects nothing.
TEST_F(StationOnSimulator, TheProfilesZonesAreNormalisedOnEveryRoad) {
  // Out of the way of every move below.
  const nlohmann::json vice = {{"name", "Vice"}, {"shape", {{"kind", "rect"}, {"x", -200}, {"y", -100}, {"width", 0},
                                                            {"height", 10}}}};
  const std::string vice_ignored =
      "no-go zone “Vice” ignored: its shape is unusable (a size or radius that is zero or invalid, or fewer than 3 "
      "points), so it protects nothing; draw it again in the machine settings";
  struct Case {
    const char* road;
    double margin;
    const char* line;  // from the homed corner (-299, -299): into the clamp, or to 3 mm below it
  };
  const Case kCases[] = {
      {"opened", -10, "G53 G0 X-50 Y-50"},
      {"opened", -5, "G53 G0 X-50 Y-63"},
      {"update_profile", -10, "G53 G0 X-50 Y-50"},
      {"update_profile", -5, "G53 G0 X-50 Y-63"},
  };
  for (const auto& c : kCases) {
    const std::string name = std::string(c.road) + ", margin " + std::to_string(c.margin);
    const nlohmann::json clamp = {{"name", "Clamp"}, {"margin", c.margin}, {"shape", {{"kind", "rect"}, {"x", -60},
                                                                                     {"y", -60}, {"width", 20},
                                                                                     {"height", 20}}}};
    const nlohmann::json zones = {clamp, vice};
    const bool opened = std::string_view(c.road) == "opened";
    profile_.keep_out.clear();
    if (opened) {
      auto read = profiles::profile_from_json_value(nlohmann::json{{"keep_out", zones}});
      ASSERT_TRUE(read) << name;
      profile_.keep_out = read->keep_out;
    }
    link_.reset();
    start(true);
    if (!opened) {
      const nlohmann::json update = {{"profile", {{"id", "atelier"}, {"keep_out", zones}}}};
      ASSERT_EQ(text_of(run(*link_, "update_profile", update.dump())), "null") << name;
    }
    ASSERT_TRUE(run(*link_, "home")) << name;
    ASSERT_TRUE(states_->wait_for([](const json::Value& s) { return s["state"] == "idle" && s["home"] == true; }, 10s,
                                  "homed"))
        << name;
    const std::string refused = text_of(run(*link_, "command", nlohmann::json{{"line", c.line}}.dump()));
    EXPECT_TRUE(refused.starts_with("error: No-go zone “Clamp” (machine): manual move")) << name << ": " << refused;
    EXPECT_NE(refused.find("(tool radius 6 mm + margin 0 mm)"), std::string::npos) << name << ": " << refused;
    states_->poll();
    std::size_t told = 0;
    for (const auto& line : states_->news("console")) told += line["text"] == vice_ignored ? 1 : 0;
    EXPECT_EQ(told, 1u) << name;
  }
}

TEST_F(StationOnSimulator, AMacroStartsTheSpindleOnceAndOnlyWithItsConfirmation) {
  start();
  EXPECT_EQ(text_of(run(*link_, "run_macro", R"({"name": "m", "commands": "M3 S1000\n~"})")),
            "error: this macro starts the spindle more than once: split it, each start must be confirmed");
  EXPECT_EQ(text_of(run(*link_, "run_macro", R"({"name": "m", "commands": "M3 S1000\nG4 P1\nM5"})")),
            "error: this macro starts the spindle: confirmation required");
}

// A job of 8 lines that an alarm interrupted, its files left in the state
// folder as the hub leaves them; the folder of its records.
std::filesystem::path leave_interrupted(const std::filesystem::path& state, std::vector<ToolDiameter> tools = {}) {
  const auto job_folder = state / "Jobs interrompus" / "atelier";
  std::filesystem::create_directories(job_folder);
  InterruptedJob job{.heights = JobHeights{5, 0, 300},
                     .file = "piece.nc",
                     .gcode = "G21 G90\nM3 S10000\nG0 Z5\nG0 X-5 Y-5\nG1 Z-1 F300\nG1 X-10 F1200\nG0 Z5\nM5\n",
                     .tools = std::move(tools),
                     .total = 8};
  std::ofstream(job_folder / "job.json") << InterruptedJob::write(job, "alarm 1: Hard limit");
  std::ofstream(job_folder / "job.nc") << job.gcode.view();
  return job_folder;
}

TEST_F(StationOnSimulator, AResumeNeedsTheMachineHomedAndRunsToTheEndFromTheChosenLine) {
  vemro::testing::TempFolder folder;
  const auto job_folder = leave_interrupted(folder.path());
  start(true, folder.path());
  ASSERT_TRUE(states_->poll()["interrupted"].is_object()) << json::to_compact(states_->last());

  const std::string resume = R"({"line": 6, "safe_z": 5, "material_top": 0})";
  EXPECT_EQ(text_of(run(*link_, "resume_plan", resume)),
            "error: position lost: home the machine first (the work zero is kept by the controller)");
  ASSERT_TRUE(run(*link_, "home"));
  ASSERT_TRUE(
      states_->wait_for([](const json::Value& s) { return s["state"] == "idle" && s["home"] == true; }, 10s, "homed"));
  // The work zero below the switches, where the job was cut.
  ASSERT_TRUE(run(*link_, "command", R"({"line": "G10 L2 P1 X-100 Y-100 Z-20"})"));
  const auto plan = run(*link_, "resume_plan", resume);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["line"], 6);
  nlohmann::json request = (*plan)["job"];
  EXPECT_EQ(request["file"], "piece-reprise-6.nc");
  EXPECT_EQ(request["resume"], true);
  EXPECT_TRUE(request["gcode"].get<std::string>().ends_with("G1 X-10 F1200\nG0 Z5\nM5\n")) << request["gcode"];
  const std::string started = start_job(request);
  ASSERT_EQ(started.substr(0, 9), R"({"lines":)") << started << "\n" << request.dump();
  ASSERT_TRUE(states_->wait_for([](const json::Value& s) { return s["job"].is_null() && s["state"] == "idle"; }, 10s,
                                "resumed job ended"));
  // Only a job that completed removes the record.
  EXPECT_TRUE(states_->last()["interrupted"].is_null());
  EXPECT_FALSE(std::filesystem::exists(job_folder / "job.json"));
}

// The journal counts a tool's wear from the cut planned for it, weighted
// by how much of its job was done. The resumed job carries the tool on,
// with the share of the cut that lies after the resume point.
TEST_F(StationOnSimulator, AResumedJobCountsTheCutThatRemainsTowardsItsToolsWear) {
  vemro::testing::TempFolder folder;
  leave_interrupted(folder.path(), {{3, "fraise", 6, 800, 4000}});
  profile_.name = "Atelier";
  start(false, folder.path());
  ASSERT_TRUE(run(*link_, "command", R"({"line": "G10 L2 P1 X-100 Y-100 Z-20"})"));

  const auto plan = run(*link_, "resume_plan", R"({"line": 6, "safe_z": 5, "material_top": 0})");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ((*plan)["remaining"], 3);  // of the 8 lines
  const nlohmann::json request = (*plan)["job"];
  EXPECT_EQ(request["tools"], nlohmann::json::parse(
                                  R"([{"cut_length":1500.0,"cut_time":300.0,"diameter":6.0,"name":"fraise","number":3}])"));
  const std::string started = start_job(request);
  ASSERT_EQ(started.substr(0, 9), R"({"lines":)") << started;
  ASSERT_TRUE(states_->wait_for([](const json::Value& s) { return s["job"].is_null() && s["state"] == "idle"; }, 10s,
                                "resumed job ended"));

  const auto usage = run(*link_, "usage_read");
  ASSERT_TRUE(usage) << usage.error();
  ASSERT_EQ((*usage)["tools"].size(), 1u) << usage->dump();
  EXPECT_EQ((*usage)["tools"][0]["name"], "fraise");
  EXPECT_EQ((*usage)["tools"][0]["cut_s"], 300.0);
}

}  // namespace
}  // namespace vemro::station

namespace vemro::station {
namespace {

// Nothing lies under the tool of this simulated machine: its probe finds
// no contact and the controller's alarm ends the run with its advice.
TEST_F(StationOnSimulator, AZTouchOffGoesToTheControllerAndItsAlarmEndsTheRun) {
  start();
  const auto prepared = run(*link_, "probe_prepare", R"({"block": {}, "axes": ["z"], "z_only": true})");
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ((*prepared)["phase"], "ready");
  EXPECT_EQ(text_of(run(*link_, "grid_prepare", R"({"spec": {}})")).substr(0, 10), R"({"contacts)");
  const auto started = run(*link_, "probe_all");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(text_of(run(*link_, "probe_prepare", R"({"block": {}, "axes": ["z"], "z_only": true})")),
            "error: probing is already in progress");
  ASSERT_TRUE(
      states_->wait_for([](const json::Value& s) { return s["probe"]["phase"] != "running"; }, 20s, "probing ended"));
  const auto probe = states_->last()["probe"];
  EXPECT_EQ(probe["phase"], "failed");
  EXPECT_EQ(
      probe["message"],
      "No contact within the planned travel (alarm 5): unlock ($X), move the tool closer to the block or increase "
      "the search distance, check that the probe is connected, then try again.");
  EXPECT_EQ(probe["origin"], json::Value::array({nullptr, nullptr, nullptr}));
}

// A job stopped at its tool change is offered a line that a resume plan
// takes, or is told to start again from the beginning when no line up to
// the change can be resumed from.
TEST_F(StationOnSimulator, AnInterruptedJobIsOfferedALineThatTheResumePlanTakes) {
  // The first cut plunges from a height that nothing before it gave.
  std::string cut = "M3 S10000\nG0 X5 Y5\nG1 Z-1 F300\n";
  for (int i = 0; i < 40; ++i) cut += fmt::format("G1 X{} F600\n", 5 + i % 2 * 5);
  cut += "G0 Z5\nM5\n";
  struct Case {
    std::string gcode;
    bool start_again;
    std::uint32_t line;  // offered
  };
  const Case cases[] = {
      {"T1 M6\n" + cut, true, 1},
      {"G21 G90\nG0 Z5\nG0 X0 Y0\nT1 M6\n" + cut, false, 5},
  };
  start();
  ASSERT_TRUE(run(*link_, "command", R"({"line": "G10 L2 P1 X-100 Y-100 Z-20"})"));
  const auto stop_at_the_change = [&](const nlohmann::json& job) {
    const std::string started = start_job(job);
    ASSERT_EQ(started.substr(0, 9), R"({"lines":)") << started;
    ASSERT_TRUE(states_->wait_for(
        [](const json::Value& s) { return s["job"].is_object() && s["job"]["state"]["kind"] == "tool_change"; }, 10s,
        "tool change"));
    ASSERT_TRUE(run(*link_, "abort_job"));
    ASSERT_TRUE(states_->wait_for(
        [](const json::Value& s) { return s["job"].is_null() && s["state"] == "idle" && s["interrupted"].is_object(); },
        10s, "interrupted"));
  };
  for (const Case& c : cases) {
    const nlohmann::json job = {{"file", "outil.nc"}, {"gcode", c.gcode}};
    stop_at_the_change(job);
    const json::Value offer = states_->last()["interrupted"];
    EXPECT_EQ(offer.value("start_again", false), c.start_again) << json::to_compact(offer);
    EXPECT_EQ(offer["suggested_line"], c.line) << json::to_compact(offer);
    if (offer.value("start_again", false)) {
      // The job starts again as it was sent, up to its tool change.
      stop_at_the_change(job);
    } else {
      const std::uint64_t line = offer["suggested_line"].get<std::uint64_t>();
      const nlohmann::json resume = {{"line", line}, {"safe_z", 5}, {"material_top", 0}};
      const auto plan = run(*link_, "resume_plan", resume.dump());
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ((*plan)["line"], line);
    }
    ASSERT_TRUE(run(*link_, "forget_interrupted"));
  }
}

// The file's bytes; none when it cannot be read.
std::optional<std::string> bytes_of(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// An interrupted job, then a large one started on top of it. From the
// moment the journal holds the new job's start line, the record on disk is
// the new job's, numbered as that line: a hub killed then offers that job
// (and ends it in the journal), never the one before.
TEST_F(StationOnSimulator, AHubKilledAsTheNextJobStartsNeverOffersTheJobBefore) {
  vemro::testing::TempFolder folder;
  start(false, folder.path());
  const auto job_folder = folder.path() / "Jobs interrompus" / "atelier";
  const auto journal = folder.path() / "journal" / "usinages.jsonl";
  ASSERT_EQ(start_job({{"file", "a.nc"}, {"gcode", "G1 X-10 F60\nG0 X0\n"}}).substr(0, 10), R"({"lines":2)");
  link_.reset();
  start(false, folder.path());
  ASSERT_EQ(states_->poll()["interrupted"]["file"], "a.nc");

  std::string big;
  for (int i = 0; big.size() < (8u << 20); ++i) big += fmt::format("G1 X-{}.{:03} F60\n", i % 9, i % 1000);
  // What a kill leaves at the first moment the journal holds the start.
  struct Left {
    std::string journal;
    std::optional<std::string> record;
    std::optional<std::string> gcode;
  } left;
  std::atomic<bool> started{false};
  std::thread watcher([&] {
    for (;;) {
      const bool last = started.load();
      auto text = bytes_of(journal);
      if (text && text->find(R"("file":"b.nc")") != std::string::npos) {
        left = Left{std::move(*text), bytes_of(job_folder / "job.json"), bytes_of(job_folder / "job.nc")};
        return;
      }
      if (last) return;
    }
  });
  const std::string answer = start_job({{"file", "b.nc"}, {"gcode", big}});
  started.store(true);
  watcher.join();
  ASSERT_EQ(answer.substr(0, 2), R"({")") << answer;
  ASSERT_NE(left.journal.find(R"("event":"start")"), std::string::npos) << left.journal;
  ASSERT_TRUE(left.record && left.gcode) << "no record as the job started";
  const auto record = nlohmann::json::parse(*left.record, nullptr, false);
  EXPECT_EQ(record["file"], "b.nc");
  EXPECT_EQ(*left.gcode, big);
  const auto start_line = nlohmann::json::parse(left.journal.substr(left.journal.rfind("{\"event\":\"start\"")));
  EXPECT_EQ(record["job"], start_line["job"]);

  link_.reset();
  vemro::testing::write_text(journal, left.journal);
  std::filesystem::remove_all(job_folder);
  std::filesystem::create_directories(job_folder);
  vemro::testing::write_text(job_folder / "job.json", *left.record);
  vemro::testing::write_text(job_folder / "job.nc", *left.gcode);
  start(false, folder.path());
  const auto offered = states_->poll()["interrupted"];
  ASSERT_TRUE(offered.is_object()) << json::to_compact(states_->last());
  EXPECT_EQ(offered["file"], "b.nc");
  EXPECT_EQ(offered["reason"], "Vemro stopped during the job");
  const std::string ended = vemro::testing::read_text(journal).substr(left.journal.size());
  EXPECT_NE(ended.find(fmt::format(R"({{"event":"interrupted","job":{},)", start_line["job"].get<std::uint64_t>())),
            std::string::npos)
      << ended;
}

// An interrupted job's record that cannot be removed (here a folder in its
// place) would be offered again after the next job: that job is refused,
// and the record stays offered.
TEST_F(StationOnSimulator, AJobIsNotStartedOnTopOfARecordThatCannotBeRemoved) {
  vemro::testing::TempFolder folder;
  start(false, folder.path());
  const auto job_folder = folder.path() / "Jobs interrompus" / "atelier";
  ASSERT_EQ(start_job({{"file", "a.nc"}, {"gcode", "G1 X-10 F60\nG0 X0\n"}}).substr(0, 10), R"({"lines":2)");
  link_.reset();
  start(false, folder.path());
  ASSERT_EQ(states_->poll()["interrupted"]["file"], "a.nc");
  std::filesystem::remove(job_folder / "job.json");
  std::filesystem::create_directories(job_folder / "job.json" / "kept");
  EXPECT_EQ(start_job({{"file", "b.nc"}, {"gcode", "G0 X-1\n"}}),
            fmt::format("error: job not started: the record of the interrupted job \u201ca.nc\u201d cannot be "
                        "removed ({}: Is a directory) and would be offered for resume after this one",
                        (job_folder / "job.json").string()));
  const auto state = states_->poll();
  EXPECT_TRUE(state["job"].is_null()) << json::to_compact(state);
  EXPECT_EQ(state["interrupted"]["file"], "a.nc");
  EXPECT_TRUE(states_->has_event("journal_error"));
  EXPECT_EQ(vemro::testing::read_text(job_folder / "job.nc"), "G1 X-10 F60\nG0 X0\n");
}

// File steps that keep each job.nc write waiting, once held, until the test
// lets it go, and tell which job's G-code each write of job.nc carried.
class HeldGcodeWrites final : public FileSteps {
 public:
  platform::IoResult<void> replace(const std::filesystem::path& target, std::string_view bytes) override {
    if (target.filename() == "job.nc") {
      std::unique_lock lock(mutex_);
      written_.push_back(std::string(bytes.substr(0, bytes.find('\n'))));
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      --waiting_;
    }
    return FileSteps::replace(target, bytes);
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Whether a write waits (within a hang guard far above need).
  bool wait_for_a_write() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 7500ms, [this] { return waiting_ > 0; });
  }
  // The first line of each G-code written, in order.
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
  std::vector<std::string> written_;
};

class RecordWrites : public StationOnSimulator {
 protected:
  // "a.nc" interrupted and offered, its record on the disk.
  void start_with_a_interrupted() {
    start(false, folder_.path(), &writes_);
    ASSERT_EQ(start_job({{"file", "a.nc"}, {"gcode", slow("a")}}).substr(0, 10), R"({"lines":2)");
    link_.reset();
    start(false, folder_.path(), &writes_);
    ASSERT_EQ(states_->poll()["interrupted"]["file"], "a.nc");
  }

  // A job of two lines that runs for ten seconds, its first line naming it.
  static std::string slow(std::string_view name) { return fmt::format("G1 X-10 F60 ({})\nG0 X0\n", name); }

  // A start of its own, on another thread, as another device's.
  std::future<std::string> start_aside(std::string file) {
    return std::async(std::launch::async, [this, file] {
      const auto name = file.substr(0, file.find('.'));
      return start_job({{"file", file}, {"gcode", slow(name)}});
    });
  }

  // A job's start line in the journal: its number.
  std::optional<std::uint64_t> journaled_start(std::string_view file) const {
    std::istringstream lines(vemro::testing::read_text(folder_.path() / "journal" / "usinages.jsonl"));
    std::optional<std::uint64_t> job;
    for (std::string line; std::getline(lines, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.value("event", "") == "start" && entry.value("file", "") == file)
        job = entry["job"].get<std::uint64_t>();
    }
    return job;
  }

  std::filesystem::path job_folder() const { return folder_.path() / "Jobs interrompus" / "atelier"; }

  vemro::testing::TempFolder folder_;
  HeldGcodeWrites writes_;
};

// While a start writes its job's record (here held at the G-code), the state
// refresh and another device's console line and jog are answered, the jog
// moving the machine. The start, checked before the jog, is then refused,
// and the interrupted job's record and G-code are back on the disk.
TEST_F(RecordWrites, OtherDevicesAreAnsweredWhileAStartWritesItsRecordAndARefusedStartPutsTheRecordBack) {
  start_with_a_interrupted();
  const auto record = nlohmann::json::parse(vemro::testing::read_text(job_folder() / "job.json"));
  const std::string gcode = vemro::testing::read_text(job_folder() / "job.nc");
  writes_.hold();
  auto started = start_aside("b.nc");
  ASSERT_TRUE(writes_.wait_for_a_write());
  auto others = std::async(std::launch::async, [this] {
    std::string answers = text_of(run(*link_, "command", R"({"line": "G4 P0"})"));
    answers += " " + text_of(run(*link_, "jog", R"({"dx": -1, "dy": 0, "dz": 0, "feed": 1000})"));
    const bool moved = static_cast<bool>(states_->wait_for(
        [](const json::Value& s) { return s["state"] == "idle" && s["machine"][0] == -1.0; }, 7500ms, "jog done"));
    return answers + (moved ? " moved" : " not moved");
  });
  // Before the write is let go.
  const bool answered = others.wait_for(7500ms) == std::future_status::ready;
  writes_.let_go();
  EXPECT_TRUE(answered) << "another device waited for the record's write";
  EXPECT_EQ(others.get(), "null null moved");
  EXPECT_EQ(started.get(), "error: the machine changed while the job was checked: check it again");

  EXPECT_EQ(writes_.written(), (std::vector<std::string>{"G1 X-10 F60 (a)", "G1 X-10 F60 (b)", "G1 X-10 F60 (a)"}));
  // Written back as the hub holds it: concluded with the reason it read.
  const auto back = nlohmann::json::parse(vemro::testing::read_text(job_folder() / "job.json"));
  EXPECT_EQ(back["file"], "a.nc");
  EXPECT_EQ(back["job"], record["job"]);
  EXPECT_EQ(vemro::testing::read_text(job_folder() / "job.nc"), gcode);
  const auto state = states_->poll();
  EXPECT_TRUE(state["job"].is_null()) << json::to_compact(state);
  EXPECT_EQ(state["interrupted"]["file"], "a.nc");
}

// Two starts in a race, from two devices: whichever runs, the record on the
// disk is its own, numbered as its journal start line, and the other start
// never leaves its files there. The second start is sent while the first
// writes its record; in the second case the machine moves meanwhile, which
// the first start's check did not see.
TEST_F(RecordWrites, TwoStartsInARaceLeaveTheRecordOfTheJobThatRuns) {
  struct Case {
    const char* name;
    bool moved_before_second;
    const char* runs;
    std::vector<std::string> written;  // after a.nc's own write
  };
  const Case cases[] = {
      {"the first runs", false, "b.nc", {"G1 X-10 F60 (b)"}},
      {"the first is refused", true, "c.nc", {"G1 X-10 F60 (b)", "G1 X-10 F60 (a)", "G1 X-10 F60 (c)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.reset();
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directories(folder_.path());
    start_with_a_interrupted();
    const std::size_t before = writes_.written().size();
    writes_.hold();
    auto first = start_aside("b.nc");
    ASSERT_TRUE(writes_.wait_for_a_write());
    if (c.moved_before_second) {
      ASSERT_EQ(text_of(run(*link_, "jog", R"({"dx": -1, "dy": 0, "dz": 0, "feed": 1000})")), "null");
      ASSERT_TRUE(states_->wait_for(
          [](const json::Value& s) { return s["state"] == "idle" && s["machine"][0] == -1.0; }, 7500ms, "jog done"));
    }
    auto second = start_aside("c.nc");
    writes_.let_go();
    const std::string answers[] = {first.get(), second.get()};
    const bool first_runs = std::string_view(c.runs) == "b.nc";
    EXPECT_EQ(answers[first_runs ? 0 : 1].substr(0, 10), R"({"lines":2)");
    EXPECT_EQ(answers[first_runs ? 1 : 0].substr(0, 7), "error: ");

    const auto written = writes_.written();
    EXPECT_EQ(std::vector<std::string>(written.begin() + static_cast<std::ptrdiff_t>(before), written.end()),
              c.written);
    const auto state = states_->poll();
    EXPECT_EQ(state["job"]["file"], c.runs) << json::to_compact(state);
    const auto record = nlohmann::json::parse(vemro::testing::read_text(job_folder() / "job.json"));
    EXPECT_EQ(record["file"], c.runs);
    EXPECT_EQ(record.value("job", std::uint64_t{0}), journaled_start(c.runs).value_or(1));
    EXPECT_FALSE(journaled_start(first_runs ? "c.nc" : "b.nc"));
    EXPECT_EQ(vemro::testing::read_text(job_folder() / "job.nc"), slow(std::string_view(c.runs).substr(0, 1)));
  }
}

// A record whose G-code was cut short (at 40 %, inside a line) is not
// offered: the view's events and console name the job and what is wrong,
// nothing can be planned from it, and its files are kept aside.
TEST_F(StationOnSimulator, ARecordWhoseGcodeWasCutIsNamedAndNeverOffered) {
  vemro::testing::TempFolder folder;
  start(false, folder.path());
  const auto job_folder = folder.path() / "Jobs interrompus" / "atelier";
  std::string gcode = "G1 X-10 F60\n";
  for (int i = 0; i < 206; ++i) gcode += fmt::format("G1 X{} Y{}\n", i % 18, i % 7);
  ASSERT_EQ(start_job({{"file", "a.nc"}, {"gcode", gcode}}).substr(0, 12), R"({"lines":207)");
  link_.reset();
  std::string cut = gcode.substr(0, gcode.size() * 4 / 10);
  if (cut.back() == '\n') cut.pop_back();
  vemro::testing::write_text(job_folder / "job.nc", cut);
  const std::string record = vemro::testing::read_text(job_folder / "job.json");

  start(false, folder.path());
  const auto state = states_->poll();
  EXPECT_TRUE(state["interrupted"].is_null()) << json::to_compact(state);
  const std::string told = fmt::format(
      "interrupted job \u201ca.nc\u201d: record damaged (job.nc: {} bytes instead of {}), no resume offered; its "
      "files are set aside in {}",
      cut.size(), gcode.size(), job_folder.string());
  EXPECT_TRUE(states_->has_console(told)) << json::to_compact(states_->news("console"));
  bool named = false;
  for (const auto& event : states_->news("events")) named = named || (event["kind"] == "journal_error" && event["text"] == told);
  EXPECT_TRUE(named) << json::to_compact(states_->news("events"));
  EXPECT_EQ(text_of(run(*link_, "resume_plan", R"({"line": 40, "safe_z": 5, "material_top": 0})")),
            "error: no interrupted job to resume");
  EXPECT_EQ(vemro::testing::read_text(job_folder / "job.nc.illisible"), cut);
  EXPECT_EQ(vemro::testing::read_text(job_folder / "job.json.illisible"), record);
  EXPECT_FALSE(std::filesystem::exists(job_folder / "job.json"));
}

// A Duet board runs the job as a file and reports how far it has read it,
// which runs ahead of the tool by the moves its queue holds. Stopped part
// way, the job is offered from a line no later than the one being cut, the
// plan from there holds the rest of the job, and the journal counts none of
// the lines read but not cut.
TEST_F(StationOnSimulator, ADuetJobStoppedPartWayIsOfferedFromBeforeTheLineBeingCut) {
  vemro::testing::TempFolder folder;
  profile_ = profiles::DeviceProfile::for_firmware(profiles::Firmware::duet_rrf);
  profile_.id = "atelier";
  virt::SimSetup setup = link::testing::quick_setup(profile_);
  auto built = virt::VirtualMachine::build(std::move(setup), virt::SimKind::Duet);
  ASSERT_TRUE(built) << built.error();
  auto machine = virt::VirtualMachine::into_shared(std::move(*built));
  ASSERT_TRUE(machine->set_speed_factor(10.0));
  start_on(machine, folder.path(), bridge::board_file_tools());
  ASSERT_TRUE(states_->wait_idle());

  // Line 4 + n cuts from X -(n - 1) to X -n.
  constexpr int kCuts = 300;
  std::string gcode = "G21 G90\nG0 Z5 X0 Y0\nM3 S10000\nG1 Z-1 F300\n";
  for (int n = 1; n <= kCuts; ++n) gcode += fmt::format("G1 X-{} F600\n", n);
  gcode += "G0 Z5\nM5\n";
  const std::string started = start_job({{"file", "long.nc"}, {"gcode", gcode}});
  ASSERT_EQ(started.substr(0, 12), R"({"lines":306)") << started;
  ASSERT_TRUE(states_->wait_for(
      [](const json::Value& s) { return s["job"].is_object() && s["work"].is_array() && s["work"][0] < -200; }, 30s,
      "two thirds of the job cut"));
  ASSERT_TRUE(run(*link_, "emergency_stop"));
  // The board restarts after its emergency stop, and reports where it stands.
  ASSERT_TRUE(states_->wait_for(
      [](const json::Value& s) { return s["interrupted"].is_object() && s["state"] == "idle" && s["work"].is_array(); },
      20s, "the board back after the stop"));
  const double x = states_->last()["work"][0].get<double>();
  const json::Value offer = states_->last()["interrupted"];
  const auto acked = offer["acked"].get<std::uint64_t>();
  const auto suggested = offer["suggested_line"].get<std::uint64_t>();
  const auto being_cut = static_cast<std::uint64_t>(4 + std::ceil(-x));
  EXPECT_LT(acked, 306u) << json::to_compact(offer);
  EXPECT_GE(acked, being_cut - 1) << json::to_compact(offer) << " at X " << x;
  EXPECT_FALSE(offer["start_again"].get<bool>()) << json::to_compact(offer);
  EXPECT_LE(suggested, being_cut) << json::to_compact(offer) << " at X " << x;
  // The journal counts no line the board had not cut: it counted every
  // line read, some 16 past the one being cut.
  std::optional<nlohmann::json> interrupted;
  std::istringstream journal(vemro::testing::read_text(folder.path() / "journal" / "usinages.jsonl"));
  for (std::string line; std::getline(journal, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.value("event", "") == "interrupted") interrupted = std::move(entry);
  }
  ASSERT_TRUE(interrupted);
  EXPECT_LT((*interrupted)["lines_done"].get<std::uint64_t>(), being_cut) << interrupted->dump() << " at X " << x;

  const nlohmann::json resume = {{"line", suggested}, {"safe_z", 5}, {"material_top", 0}};
  const auto plan = run(*link_, "resume_plan", resume.dump());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["line"], suggested);
  const std::string rest = (*plan)["job"]["gcode"].get<std::string>();
  const std::string from_the_cut = gcode.substr(gcode.find(fmt::format("G1 X-{} F600\n", being_cut - 4)));
  EXPECT_TRUE(rest.ends_with(from_the_cut)) << rest.substr(0, 400);
}

}  // namespace
}  // namespace vemro::station
