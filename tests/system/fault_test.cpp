// Faults during a job on the assembled hub, each followed by its recovery,
// seen from outside: the hub program on loopback, driven through its HTTP
// API, in front of a simulated GRBL controller that the test serves and
// that records every line it received.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "fault_fixture.hpp"
#include "support/small_filesystem.hpp"

namespace vemro::system {
namespace {

using namespace std::chrono_literals;
using hub::testing::RunningHub;
using hub::testing::TempFolder;
using nlohmann::json;

const hub::testing::Environment kEnglish = {"LANG=en_US.UTF-8", "COMPUTERNAME=atelier"};

// Simulated milliseconds per real one: a 0.5 mm move at 600 mm/min takes
// 50 simulated ms, so a few hundred of them last a few seconds.
constexpr double kSpeed = 4;

std::vector<std::string> hub_arguments(const GrblPeer& peer, std::vector<std::string> more = {}) {
  std::vector<std::string> arguments = peer.hub_arguments();
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool holds(const std::vector<std::string>& job, const std::string& line) {
  return std::ranges::find(job, line) != job.end();
}

// The job that the faults interrupt: 5 s of moves.
const std::string& cut_gcode() {
  static const std::string gcode = zigzag_job(400);
  return gcode;
}
const std::vector<std::string>& cut_job() {
  static const std::vector<std::string> job = lines_of(cut_gcode());
  return job;
}

// What the hub keeps in flight for the simulated controller: its 15 planner
// blocks, and one more.
const std::uint64_t kMargin = virt::SimSetup{}.planner_size + 1;

// The job's lines the controller received from its `from`-th line on, in
// order.
std::vector<std::string> received_job_lines(const GrblPeer& peer, const std::vector<std::string>& job,
                                            std::size_t from = 0) {
  std::vector<std::string> received;
  const std::vector<ReceivedLine> all = peer.lines();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (holds(job, all[i].text)) received.push_back(all[i].text);
  }
  return received;
}

std::size_t moves_received(const std::vector<ReceivedLine>& lines) {
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [](const ReceivedLine& line) { return line.text.starts_with("G1 X"); }));
}

bool job_over(const json& status) { return status["link"] == "connected" && status["job"].is_null(); }

// The recovery every fault ends with: a new job runs to its end and the
// controller receives each of its lines once, in order.
void runs_a_job_to_its_end(const Device& device, const GrblPeer& peer) {
  // A controller reset during a move asks to be unlocked.
  const json settled = device.status_until(
      [](const json& s) { return s["link"] == "connected" && (s["state"] == "idle" || s["state"] == "alarm"); });
  if (settled["state"] == "alarm") {
    EXPECT_EQ(device.call("unlock").status, 200);
  }
  const json ready = device.wait_ready();
  ASSERT_EQ(ready["state"], "idle") << ready.dump();
  const std::string gcode = zigzag_job(12);
  const std::size_t before = peer.lines().size();
  device.run_job(json{{"file", "after.nc"}, {"gcode", gcode}});
  const json ended = device.status_until([](const json& s) { return s["hub"]["owner"].is_null() && job_over(s); });
  ASSERT_TRUE(job_over(ended)) << ended.dump();
  EXPECT_TRUE(ended["interrupted"].is_null()) << ended.dump();
  EXPECT_EQ(received_job_lines(peer, lines_of(gcode), before), lines_of(gcode));
}

// The job journal's lines for one file.
std::vector<json> journal_of(const RunningHub& hub, std::string_view file) {
  std::vector<json> entries;
  std::ifstream in(hub.data() / "journal" / "usinages.jsonl");
  for (std::string line; std::getline(in, line);) {
    json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("file", "") == file) entries.push_back(std::move(entry));
  }
  return entries;
}

// The interrupted job left a start line and an interrupted line with the
// reason; the job after it a start line and an end line with every line done.
// Returns the interrupted line.
json expect_journal(const RunningHub& hub, std::string_view reason, std::string_view detail) {
  const std::vector<json> cut = journal_of(hub, "cut.nc");
  if (cut.size() != 2u) {
    ADD_FAILURE() << cut.size() << " journal lines for cut.nc";
    return json{{"lines_done", nullptr}};
  }
  EXPECT_EQ(cut[0]["event"], "start");
  EXPECT_EQ(cut[1]["event"], "interrupted");
  EXPECT_EQ(cut[1]["reason"], reason);
  EXPECT_TRUE(cut[1]["detail"].get<std::string>().starts_with(detail)) << cut[1].dump();
  EXPECT_LT(cut[1]["lines_done"], cut[1]["lines"]);
  const std::vector<json> after = journal_of(hub, "after.nc");
  EXPECT_EQ(after.size(), 2u);
  if (after.size() == 2u) {
    EXPECT_EQ(after[1]["event"], "end");
    EXPECT_EQ(after[1]["lines_done"], after[1]["lines"]);
  }
  return cut[1];
}

// Waits until the running job has reached the controller's `moves`-th move.
void wait_for_moves(const GrblPeer& peer, std::size_t moves) {
  ASSERT_TRUE(peer.wait_for_lines([&](const auto& lines) { return moves_received(lines) >= moves; }));
}

// A hub in front of a simulated controller, cutting "cut.nc".
struct CuttingHub {
  explicit CuttingHub(GrblPeer::Wire wire)
      : peer(wire, kSpeed), hub(hub_arguments(peer), kEnglish), device(hub, "tab-a") {}

  // Starts the job on the idle machine and waits until it is under way.
  void start() {
    ASSERT_TRUE(hub.started());
    ASSERT_EQ(device.wait_ready()["state"], "idle");
    device.run_job(json{{"file", "cut.nc"}, {"gcode", cut_gcode()}});
    wait_for_moves(peer, 30);
  }

  // The job is offered for resume with `reason` and shown as interrupted in
  // the queue; then a new job runs to its end, and the journal tells both.
  void recovers(std::string_view reason, std::string_view journal_reason) {
    const json status =
        device.status_until([](const json& s) { return s["link"] == "connected" && s["interrupted"].is_object(); });
    ASSERT_TRUE(status["interrupted"].is_object()) << status.dump();
    EXPECT_EQ(status["interrupted"]["file"], "cut.nc");
    EXPECT_TRUE(status["interrupted"]["reason"].get<std::string>().starts_with(reason)) << status.dump();
    EXPECT_EQ(status["hub"]["queue"][0]["state"], "interrupted") << status.dump();
    // Offered from the margin of the controller's planner before the last
    // line acknowledged, a count the controller did answer.
    const std::uint64_t acked = status["interrupted"]["acked"];
    const auto answered = static_cast<std::uint64_t>(std::ranges::count_if(
        peer.lines(), [&](const ReceivedLine& line) { return line.answered && holds(cut_job(), line.text); }));
    EXPECT_EQ(status["interrupted"]["suggested_line"], (acked > kMargin ? acked - kMargin : 0) + 1) << status.dump();
    runs_a_job_to_its_end(device, peer);
    const json interrupted = expect_journal(hub, journal_reason, reason);
    EXPECT_LE(acked, interrupted["lines_done"]) << interrupted.dump();
    EXPECT_LE(interrupted["lines_done"], answered) << interrupted.dump();
  }

  GrblPeer peer;
  RunningHub hub;
  Device device;
};

TEST(FaultsDuringAJob, AConnectionLostEndsTheJobAndTheHubConnectsAgain) {
  for (const auto wire : {GrblPeer::Wire::Serial, GrblPeer::Wire::Tcp}) {
    SCOPED_TRACE(wire == GrblPeer::Wire::Serial ? "cable pulled" : "peer closed");
    CuttingHub cutting(wire);
    cutting.start();
    cutting.peer.unplug();
    // The hub waits to connect again and says why it lost the machine; a
    // poll may see it "disconnected" for a moment before that.
    const json lost = cutting.device.status_until([](const json& s) { return s["link"] == "connecting"; });
    EXPECT_EQ(lost["link"], "connecting") << lost.dump();
    ASSERT_TRUE(lost["error"].is_string()) << lost.dump();
    EXPECT_EQ(lost["hub"]["queue"][0]["message"], "connection lost: " + lost["error"].get<std::string>());
    const std::string log = cutting.hub.wait_for_output("connection lost during the job: ");
    EXPECT_NE(log.find("connection lost during the job: "), std::string::npos) << log;
    const hub::testing::Reply stop = cutting.device.send("POST", "/hub/v1/stop");
    EXPECT_EQ(stop.status, 409);
    EXPECT_EQ(stop.body, R"({"error":"no machine connected to Vemro Link"})");
    cutting.peer.plug();  // the hub tries again every 5 s
    cutting.recovers("connection lost: ", "link_lost");
  }
}

TEST(FaultsDuringAJob, AControllerThatGreetsAgainEndsTheJob) {
  struct Case {
    const char* fault;
    void (GrblPeer::*act)();
    const char* state;  // right after the greeting
    const char* reason;
    const char* journal_reason;
  };
  const Case cases[] = {
      // A reset during a move comes with its alarm, which names the cause.
      {"reset", &GrblPeer::reset, "alarm", "alarm 3: reset during a motion", "alarm"},
      // A board that restarts says nothing of why.
      {"power cycle", &GrblPeer::power_cycle, "idle", "unknown cause", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    CuttingHub cutting(GrblPeer::Wire::Tcp);
    cutting.start();
    (cutting.peer.*c.act)();
    const json ended =
        cutting.device.status_until([&](const json& s) { return s["job"].is_null() && s["state"] == c.state; });
    EXPECT_EQ(ended["state"], c.state) << ended.dump();
    const std::size_t moves = moves_received(cutting.peer.lines());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(moves_received(cutting.peer.lines()), moves) << "lines still streamed after the greeting";
    cutting.recovers(c.reason, c.journal_reason);
  }
}

TEST(FaultsDuringAJob, AStopResetsTheControllerAndStreamsNothingMore) {
  CuttingHub cutting(GrblPeer::Wire::Tcp);
  cutting.start();
  const Device other(cutting.hub, "tab-b");  // a STOP is anyone's
  const auto asked = Clock::now();
  EXPECT_EQ(other.send("POST", "/hub/v1/stop").body, R"({"result":null})");
  cutting.device.status_until([](const json& s) { return s["interrupted"].is_object(); });
  const auto reset = cutting.peer.reset_byte_at();
  ASSERT_TRUE(reset.has_value());
  EXPECT_GE(*reset, asked);
  for (const ReceivedLine& line : cutting.peer.lines()) {
    EXPECT_FALSE(line.text.starts_with("G1 X") && line.received > *reset) << line.text << " after the reset";
  }
  cutting.recovers("STOP requested", "emergency_stop");
}

// What a hub started again offers to resume, once the machine stands idle
// with its settings read (the resume plan waits for them).
json offered_for_resume(const Device& device) {
  device.view_until([](const json& v) { return v.value("settings_ready", false); });
  return device.status_until(
      [](const json& s) { return s["link"] == "connected" && s["state"] == "idle" && s["interrupted"].is_object(); });
}

// The plan of a resume from `line`, 5 mm above a stock whose top is at 0.
json resume_plan(const Device& device, std::uint64_t line) {
  const hub::testing::Reply plan =
      device.call("resume_plan", {{"line", line}, {"safe_z", 5}, {"material_top", 0}, {"plunge_feed", 300}});
  EXPECT_EQ(plan.status, 200) << plan.body;
  return json::parse(plan.body, nullptr, false)["result"];
}

// Runs the job; the status once it is over and nobody owns the machine.
json run_to_its_end(const Device& device, const json& job) {
  device.run_job(job);
  return device.status_until([](const json& s) { return s["hub"]["owner"].is_null() && job_over(s); });
}

// The hub killed during a job and started again on the same state folder:
// the job is offered from the line the resume rules give for the record on
// disk, and the resumed job brings the controller to the end with no line
// lost.
TEST(FaultsDuringAJob, AKilledHubOffersTheJobAgainAndResumesIt) {
  GrblPeer peer(GrblPeer::Wire::Tcp, kSpeed);
  TempFolder state;
  const std::vector<std::string> arguments = hub_arguments(peer, {"--donnees", state.path().string()});
  const std::vector<std::string>& job = cut_job();

  auto first = std::make_optional<RunningHub>(arguments, kEnglish);
  ASSERT_TRUE(first->started());
  const Device device(*first, "tab-a");
  ASSERT_EQ(device.wait_ready()["state"], "idle");
  device.run_job(json{{"file", "cut.nc"}, {"gcode", cut_gcode()}});
  const auto started = Clock::now();
  // Killed well after the first writes of the record, before the end.
  wait_for_moves(peer, 60);
  std::this_thread::sleep_for(std::max<Clock::duration>(0ms, started + 2500ms - Clock::now()));
  const auto killed = Clock::now();
  first.reset();  // SIGKILL
  ASSERT_TRUE(peer.wait_idle());

  // What the controller executed before the hub died: a first part of the
  // job, each line once.
  const std::vector<std::string> executed = received_job_lines(peer, job);
  ASSERT_LT(executed.size(), job.size());
  ASSERT_TRUE(std::equal(executed.begin(), executed.end(), job.begin()));

  // The record on disk is at most about a second old (written once a
  // second from the state the hub polls every 50 ms; some slack for a
  // loaded machine).
  constexpr auto kRecordAge = 1500ms;
  std::filesystem::path record;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state.path())) {
    if (entry.path().filename() == "job.json") record = entry.path();
  }
  ASSERT_FALSE(record.empty());
  std::ifstream file(record);
  const json written = json::parse(std::string(std::istreambuf_iterator<char>(file), {}), nullptr, false);
  ASSERT_TRUE(written["reason"].is_null()) << written.dump();
  const std::uint64_t acked = written["acked"];
  const std::uint64_t margin = written["margin"];
  std::uint64_t answered_long_before = 0;
  std::uint64_t job_line = 0;
  for (const ReceivedLine& line : peer.lines()) {
    if (!holds(job, line.text)) continue;
    ++job_line;
    if (line.answered && *line.answered < killed - kRecordAge) answered_long_before = job_line;
  }
  EXPECT_EQ(margin, kMargin);
  EXPECT_LE(acked, executed.size());
  EXPECT_GE(acked, answered_long_before);

  const std::size_t before_restart = peer.lines().size();
  RunningHub second(arguments, kEnglish);
  ASSERT_TRUE(second.started());
  const Device again(second, "tab-a");
  const json offered = offered_for_resume(again);
  const json& summary = offered["interrupted"];
  ASSERT_TRUE(summary.is_object()) << offered.dump();
  EXPECT_EQ(summary["reason"], "Vemro stopped during the job");
  EXPECT_EQ(summary["acked"], acked);
  EXPECT_EQ(summary["total"], job.size());
  const std::uint64_t suggested = summary["suggested_line"];
  EXPECT_EQ(suggested, (acked > margin ? acked - margin : 0) + 1) << summary.dump();
  EXPECT_LE(suggested, executed.size() + 1) << "lines lost";

  const json resumed = resume_plan(again, suggested);
  ASSERT_EQ(resumed["line"], suggested) << resumed.dump();
  const json ended = run_to_its_end(again, resumed["job"]);
  ASSERT_TRUE(job_over(ended)) << ended.dump();
  EXPECT_TRUE(ended["interrupted"].is_null()) << ended.dump();
  EXPECT_FALSE(std::filesystem::exists(record)) << "the resumed job completed";
  const std::string resumed_file = fmt::format("cut-reprise-{}.nc", suggested);
  EXPECT_EQ(resumed["job"]["file"], resumed_file);
  const std::vector<json> journal = journal_of(second, resumed_file);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["event"], "end");

  // After the preamble, the controller received the rest of the job from
  // the resume line, each line once; so every line of the job ran, and the
  // lines that ran twice are those between the resume line and where the
  // first run stopped.
  std::vector<std::string> rest = received_job_lines(peer, job, before_restart);
  // The preamble climbs to the safe height with the job's own last line.
  if (!rest.empty() && rest.front() == "G0 Z5") rest.erase(rest.begin());
  const std::vector<std::string> expected(job.begin() + static_cast<std::ptrdiff_t>(suggested - 1), job.end());
  EXPECT_EQ(rest, expected);
}

// The state folder on a disk filled to its last byte: a start is refused,
// naming the record it could not write, and nothing goes to the controller
// (it ran with no record: a hub killed then offered nothing to resume).
// With room again, a job started and the hub killed 0.8 s later is offered
// for resume by the hub started again.
TEST(FaultsDuringAJob, AStartOnAFullDiskIsRefusedAndWithRoomAgainAKilledJobIsOffered) {
  GrblPeer peer(GrblPeer::Wire::Tcp, kSpeed);
  TempFolder state;
  vemro::testing::SmallFilesystem disk(state.path(), 1 << 20);
  if (disk.refused()) GTEST_SKIP() << *disk.refused();
  const std::vector<std::string> arguments = hub_arguments(peer, {"--donnees", state.path().string()});

  auto hub = std::make_optional<RunningHub>(arguments, kEnglish);
  ASSERT_TRUE(hub->started());
  {
    const Device device(*hub, "tab-a");
    ASSERT_EQ(device.wait_ready()["state"], "idle");
    ASSERT_TRUE(disk.fill("filler"));
    const hub::testing::Reply queued =
        device.send("POST", "/hub/v1/jobs", json{{"file", "cut.nc"}, {"gcode", cut_gcode()}}.dump());
    const json id = json::parse(queued.body, nullptr, false)["id"];
    ASSERT_TRUE(id.is_number_unsigned()) << queued.body;
    // A start its own check refuses says why, not that its record cannot
    // be written: it writes none.
    const hub::testing::Reply far =
        device.send("POST", "/hub/v1/jobs", json{{"file", "far.nc"}, {"gcode", "G0 X0\nG0 X5000\n"}}.dump());
    const json far_id = json::parse(far.body, nullptr, false)["id"];
    ASSERT_TRUE(far_id.is_number_unsigned()) << far.body;
    const json far_asked = json::parse(device.call("ask", {{"action", "start_job"}}).body, nullptr, false);
    const hub::testing::Reply checked =
        device.send("POST", fmt::format("/hub/v1/jobs/{}/start", far_id.get<std::uint64_t>()),
                    json{{"confirmation", far_asked["result"]["id"]}}.dump());
    EXPECT_EQ(checked.status, 409);
    EXPECT_TRUE(json::parse(checked.body, nullptr, false)["error"].get<std::string>().starts_with("pre-send check"))
        << checked.body;
    const auto start = [&] {
      const json asked = json::parse(device.call("ask", {{"action", "start_job"}}).body, nullptr, false);
      return device.send("POST", fmt::format("/hub/v1/jobs/{}/start", id.get<std::uint64_t>()),
                         json{{"confirmation", asked["result"]["id"]}}.dump());
    };
    const std::size_t before = peer.lines().size();
    const hub::testing::Reply refused = start();
    EXPECT_EQ(refused.status, 409);
    const auto record = state.path() / "Jobs interrompus" / "machine" / "job.nc";
    EXPECT_EQ(json::parse(refused.body, nullptr, false)["error"],
              fmt::format("job not started: its record cannot be written ({}: No space left on device) and it "
                          "would not be offered for resume if Vemro stopped during the job",
                          record.string()))
        << refused.body;
    EXPECT_EQ(received_job_lines(peer, cut_job(), before), std::vector<std::string>{}) << "a line of the job went";

    std::filesystem::remove(state.path() / "filler");
    EXPECT_EQ(start().status, 200);
  }
  std::this_thread::sleep_for(800ms);
  hub.reset();  // SIGKILL
  ASSERT_TRUE(peer.wait_idle());
  hub.emplace(arguments, kEnglish);
  ASSERT_TRUE(hub->started());
  const json offered = offered_for_resume(Device(*hub, "tab-a"));
  EXPECT_EQ(offered["interrupted"]["file"], "cut.nc") << offered.dump();
  EXPECT_EQ(offered["interrupted"]["reason"], "Vemro stopped during the job") << offered.dump();
}

// A job killed mid-run and offered again; then a job of about 40 MB
// started, and the hub killed as soon as the journal holds that job's
// start. Started again, the hub never offers the job before but the large
// job, whose start in the journal gets its end.
TEST(FaultsDuringAJob, AHubKilledAsTheNextJobStartsNeverOffersTheJobBefore) {
  GrblPeer peer(GrblPeer::Wire::Tcp, kSpeed);
  TempFolder state;
  const std::vector<std::string> arguments = hub_arguments(peer, {"--donnees", state.path().string()});
  const auto journal = state.path() / "journal" / "usinages.jsonl";

  auto hub = std::make_optional<RunningHub>(arguments, kEnglish);
  ASSERT_TRUE(hub->started());
  {
    const Device device(*hub, "tab-a");
    ASSERT_EQ(device.wait_ready()["state"], "idle");
    device.run_job(json{{"file", "a.nc"}, {"gcode", cut_gcode()}});
    wait_for_moves(peer, 60);
  }
  hub.reset();  // SIGKILL
  ASSERT_TRUE(peer.wait_idle());

  // Moves within a 20 mm square, line after line, up to about 40 MB.
  std::string big = "G21 G90 G94\nG0 Z1\n";
  for (int i = 0; big.size() < 40'000'000; ++i) {
    big += fmt::format("G1 X{}.{} Y{}.{} F600\n", i % 40 / 2, i % 2 * 5, i / 40 % 40 / 2, i / 40 % 2 * 5);
  }
  hub.emplace(arguments, kEnglish);
  ASSERT_TRUE(hub->started());
  std::string journal_at_kill;
  {
    const Device device(*hub, "tab-a");
    ASSERT_EQ(offered_for_resume(device)["interrupted"]["file"], "a.nc");
    const hub::testing::Reply queued =
        device.send("POST", "/hub/v1/jobs", json{{"file", "b.nc"}, {"gcode", big}}.dump());
    const json id = json::parse(queued.body, nullptr, false)["id"];
    ASSERT_TRUE(id.is_number_unsigned()) << queued.body;
    const json asked = json::parse(device.call("ask", {{"action", "start_job"}}).body, nullptr, false);
    std::atomic<bool> answered{false};
    const int pid = hub->pid();
    std::thread killer([&] {
      for (;;) {
        const bool last = answered.load();
        std::ifstream in(journal);
        std::string text(std::istreambuf_iterator<char>(in), {});
        if (text.find(R"("file":"b.nc")") != std::string::npos) {
          ::kill(pid, SIGKILL);
          journal_at_kill = std::move(text);
          return;
        }
        if (last) return;
      }
    });
    (void)device.send("POST", fmt::format("/hub/v1/jobs/{}/start", id.get<std::uint64_t>()),
                      json{{"confirmation", asked["result"]["id"]}}.dump());
    answered.store(true);
    killer.join();
  }
  hub.reset();
  ASSERT_NE(journal_at_kill.find(R"("event":"start")"), std::string::npos) << "b.nc never started";
  ASSERT_TRUE(peer.wait_idle());

  hub.emplace(arguments, kEnglish);
  ASSERT_TRUE(hub->started());
  const Device device(*hub, "tab-a");
  device.view_until([](const json& v) { return v.value("settings_ready", false); });
  const json status = device.status_until([](const json& s) { return s["link"] == "connected"; });
  // The record went on the disk before the journal's start line.
  ASSERT_TRUE(status["interrupted"].is_object()) << status.dump();
  EXPECT_EQ(status["interrupted"]["file"], "b.nc");
  const std::vector<json> b = journal_of(*hub, "b.nc");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1]["event"], "interrupted");
  EXPECT_EQ(b[1]["job"], b[0]["job"]);
}

// A job of two tools: "T1 M6" before the first `first` moves of the
// zigzag, "T2 M6" before the `second` others.
std::string two_tool_job(int first, int second) {
  std::vector<std::string> lines = lines_of(zigzag_job(first + second));
  lines.insert(lines.begin() + 3 + first, "T2 M6");
  lines.insert(lines.begin() + 3, "T1 M6");
  std::string job;
  for (const auto& line : lines) job += line + "\n";
  return job;
}

// Waits for the job to stop for `tool` and carries on with it mounted.
void change_tool(const Device& device, int tool) {
  const json at = device.status_until([&](const json& s) {
    const json& state = s["job"].is_object() ? s["job"]["state"] : json();
    return state.is_object() && state["kind"] == "tool_change" && state["tool"] == tool && s["state"] == "idle";
  });
  ASSERT_TRUE(at["job"].is_object() && at["job"]["state"].is_object()) << at.dump();
  ASSERT_EQ(at["job"]["state"]["tool"], tool) << at.dump();
  const json asked = json::parse(device.call("ask", {{"action", "resume_job"}}).body, nullptr, false);
  const hub::testing::Reply resumed = device.call("resume", {{"confirmation", asked["result"]["id"]}});
  ASSERT_EQ(resumed.status, 200) << resumed.body;
}

// The interrupted job's record in the state folder, as it stands.
json interrupted_record(const std::filesystem::path& state) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state)) {
    if (entry.path().filename() != "job.json") continue;
    std::ifstream file(entry.path());
    return json::parse(std::string(std::istreambuf_iterator<char>(file), {}), nullptr, false);
  }
  return json();
}

// A hub in front of a simulated controller that keeps its files in a state
// folder of its own, so that once killed (`hub.reset()`) another hub can
// start on the same files and machine.
struct HubOnAStateFolder {
  HubOnAStateFolder()
      : peer(GrblPeer::Wire::Tcp, kSpeed),
        arguments(hub_arguments(peer, {"--donnees", state.path().string()})),
        hub(std::in_place, arguments, kEnglish),
        device(*hub, "tab-a") {}

  GrblPeer peer;
  TempFolder state;
  std::vector<std::string> arguments;
  std::optional<RunningHub> hub;
  Device device;  // of the first hub
};

// The hub killed during a job that changes tools: started again, it ends
// the job in the journal from its record, once however often it starts;
// the job resumed from the offered line counts, for each tool, only the
// tool's own lines after the resume point. The usage report then shows
// each tool's cut before the kill and after the resume.
TEST(FaultsDuringAJob, AKilledJobsCutCountsTowardsEachToolsWearWithItsResume) {
  constexpr int kFirst = 40;
  constexpr int kSecond = 400;
  constexpr std::uint64_t kChangeToT2 = 3 + 1 + kFirst + 1;  // its source line
  constexpr std::uint64_t kLastLine = kChangeToT2 + kSecond + 1;
  constexpr double kCutT1 = 400;
  constexpr double kCutT2 = 600;
  GrblPeer peer(GrblPeer::Wire::Tcp, kSpeed);
  TempFolder state;
  const std::vector<std::string> arguments = hub_arguments(peer, {"--donnees", state.path().string()});
  const json tools = json::array({{{"number", 1}, {"name", "fraise 3"}, {"diameter", 3}, {"cut_time", kCutT1}},
                                  {{"number", 2}, {"name", "fraise 6"}, {"diameter", 6}, {"cut_time", kCutT2}}});

  auto first = std::make_optional<RunningHub>(arguments, kEnglish);
  ASSERT_TRUE(first->started());
  const Device device(*first, "tab-a");
  ASSERT_EQ(device.wait_ready()["state"], "idle");
  // The work lies below the top of the travel, where a tool change has
  // room to raise the tool.
  ASSERT_EQ(device.call("command", {{"line", "G10 L2 P1 Z-20"}}).status, 200);
  const auto started = Clock::now();
  device.run_job(json{{"file", "outils.nc"}, {"gcode", two_tool_job(kFirst, kSecond)}, {"tools", tools}});
  change_tool(device, 1);
  change_tool(device, 2);
  // Killed once the record on disk is well into the second tool's lines.
  device.status_until([&](const json&) {
    const json on_disk = interrupted_record(state.path());
    return on_disk.is_object() && on_disk.value("acked", 0u) > kChangeToT2 + 60;
  });
  const double ran_s = std::chrono::duration<double>(Clock::now() - started).count();
  first.reset();  // SIGKILL
  ASSERT_TRUE(peer.wait_idle());
  const json record = interrupted_record(state.path());
  ASSERT_TRUE(record["reason"].is_null()) << record.dump();
  const std::uint64_t acked = record["acked"];
  ASSERT_GT(acked, kChangeToT2 + 60) << record.dump();

  // Each start of the hub finds the record; only the first ends the job in
  // the journal.
  json ended;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    RunningHub again(arguments, kEnglish);
    ASSERT_TRUE(again.started());
    const json offered = Device(again, "tab-a").status_until([](const json& s) {
      return s["link"] == "connected" && s["interrupted"].is_object();
    });
    ASSERT_EQ(offered["interrupted"]["acked"], acked) << offered.dump();
    const std::vector<json> journal = journal_of(again, "outils.nc");
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0]["event"], "start");
    ended = journal[1];
  }
  EXPECT_EQ(ended["event"], "interrupted");
  EXPECT_EQ(ended["lines_done"], acked);
  EXPECT_EQ(ended["reason"], "unknown");
  EXPECT_EQ(ended["detail"], "Vemro stopped during the job");
  EXPECT_GT(ended["duration_s"], 0.0) << ended.dump();
  EXPECT_LT(ended["duration_s"], ran_s) << ended.dump();

  RunningHub last(arguments, kEnglish);
  ASSERT_TRUE(last.started());
  const Device resumer(last, "tab-a");
  const json offered = offered_for_resume(resumer);
  const std::uint64_t line = offered["interrupted"]["suggested_line"];
  ASSERT_GT(line, kChangeToT2) << "resumed among the second tool's lines";
  const json resumed = resume_plan(resumer, line);
  ASSERT_EQ(resumed["line"], line) << resumed.dump();
  // The first tool has nothing left to cut; the second its lines from the
  // resume line on.
  const double share_t2 = static_cast<double>(kLastLine - line + 1) / (kSecond + 1);
  const json& resumed_tools = resumed["job"]["tools"];
  EXPECT_FALSE(resumed_tools[0].contains("cut_time")) << resumed_tools.dump();
  EXPECT_DOUBLE_EQ(resumed_tools[1]["cut_time"].get<double>(), kCutT2 * share_t2) << resumed_tools.dump();
  const json over = run_to_its_end(resumer, resumed["job"]);
  ASSERT_TRUE(job_over(over)) << over.dump();
  const std::vector<json> journal = journal_of(last, resumed["job"]["file"].get<std::string>());
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["event"], "end");

  const hub::testing::Reply usage = resumer.call("usage_read");
  ASSERT_EQ(usage.status, 200) << usage.body;
  const json report = json::parse(usage.body)["result"];
  json wear = json::object();
  for (const json& row : report["tools"]) wear[row["name"].get<std::string>()] = row["cut_s"];
  const double done = static_cast<double>(acked) / ended["lines"].get<double>();
  EXPECT_DOUBLE_EQ(wear.value("fraise 3", 0.0), kCutT1 * done) << usage.body;
  EXPECT_DOUBLE_EQ(wear.value("fraise 6", 0.0), kCutT2 * done + kCutT2 * share_t2) << usage.body;
}

// The hub killed during a job, started again on the same state folder: it
// ends the job in the journal with about the time the job ran, wherever
// the job was: just started (before any count of acknowledged lines), held
// at an M0, or with every line in the controller, when the count stands
// still while the job goes on.
TEST(FaultsDuringAJob, AKilledJobIsJournaledWithTheTimeItRan) {
  struct Case {
    std::string_view name;
    std::string gcode;
    // What holds when the hub is killed, from the status and the record on
    // disk; none: killed as soon as the start is answered.
    std::function<bool(const json& status, const json& record)> killed_when;
  };
  // Long enough that the record has shown time growing for some seconds.
  constexpr double kHeldS = 4;
  const auto held = [&](const json& record) { return record.is_object() && record.value("duration_s", 0.0) >= kHeldS; };
  const Case cases[] = {
      {"just started", cut_gcode(), nullptr},
      {"held at an M0", "G21 G90 G94\nG0 Z1\nG1 X1 F600\nM0\nG1 X2\nG0 Z5\n",
       [&](const json& status, const json& record) {
         return status["job"].is_object() && status["job"]["state"].value("kind", "") == "program_stop" && held(record);
       }},
      // 10 mm at 20 mm/min: 30 simulated seconds, 7.5 real ones.
      {"every line in the controller", "G21 G90 G94\nG0 Z1\nG1 X10 F20\nG1 X0\nG0 Z5\n",
       [&](const json&, const json& record) { return held(record) && record["acked"] == record["total"]; }},
  };
  // A failed step ends its case only.
  const auto kill_and_start_again = [&](const Case& c) {
    HubOnAStateFolder set_up;
    auto& [peer, state, arguments, first, device] = set_up;
    ASSERT_TRUE(first->started());
    ASSERT_EQ(device.wait_ready()["state"], "idle");
    const auto started = Clock::now();
    device.run_job(json{{"file", "cut.nc"}, {"gcode", c.gcode}});
    if (c.killed_when) {
      const json status =
          device.status_until([&](const json& s) { return c.killed_when(s, interrupted_record(state.path())); });
      ASSERT_TRUE(c.killed_when(status, interrupted_record(state.path()))) << status.dump() << "\n"
                                                                           << interrupted_record(state.path()).dump();
    }
    const double ran_s = std::chrono::duration<double>(Clock::now() - started).count();
    first.reset();  // SIGKILL
    const json record = interrupted_record(state.path());
    ASSERT_TRUE(record.is_object()) << "no record of the job";

    RunningHub again(arguments, kEnglish);
    ASSERT_TRUE(again.started());
    Device(again, "tab-a").status_until([&](const json&) { return journal_of(again, "cut.nc").size() == 2u; });
    const std::vector<json> journal = journal_of(again, "cut.nc");
    ASSERT_EQ(journal.size(), 2u) << record.dump();
    EXPECT_EQ(journal[1]["event"], "interrupted") << journal[1].dump();
    EXPECT_EQ(journal[1]["detail"], "Vemro stopped during the job") << journal[1].dump();
    const double journaled_s = journal[1].value("duration_s", -1.0);
    EXPECT_LE(journaled_s, ran_s) << journal[1].dump();
    EXPECT_GE(journaled_s, ran_s - 3) << journal[1].dump();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kill_and_start_again(c);
  }
}

// A power cut during an append left the journal ending in half a line,
// inside ASCII text or inside the two bytes of an "è". A job started, the
// hub killed during it and started again: the job's start and interrupted
// lines stand whole beside every earlier whole line, the console names the
// journal, and the usage report counts every whole line.
TEST(FaultsDuringAJob, AJournalCutShortLosesNoLaterJob) {
  struct Case {
    std::string_view name;
    bool inside_a_character;
  };
  constexpr Case kCases[] = {{"inside ASCII text", false}, {"inside a character", true}};
  constexpr double kCutBefore = 1200;
  constexpr double kCutNow = 600;
  const auto journal_after_a_cut = [&](const Case& c) {
    HubOnAStateFolder set_up;
    auto& [peer, state, arguments, first, device] = set_up;
    ASSERT_TRUE(first->started());
    const std::string machine = device.wait_ready()["hub"]["profile"];

    // The journal as the cut left it: an earlier job, then half a line.
    const json earlier = {
        {"event", "start"},
        {"job", 1000},
        {"time", "2024-06-07T08:46:40.000Z"},
        {"file", "avant.nc"},
        {"machine", "COM3"},
        {"lines", 10},
        {"device", machine},
        {"tools", {{{"number", 1}, {"name", "fraise 3"}, {"cut_time_s", kCutBefore}, {"cut_length_mm", 1}}}}};
    json ended = earlier;
    ended["event"] = "end";
    ended["lines_done"] = 10;
    ended.erase("tools");
    json next = earlier;
    next["job"] = 2000;
    next["file"] = "pièce.nc";
    const std::string whole = earlier.dump() + "\n" + ended.dump() + "\n";
    const std::string next_line = next.dump();
    const std::string torn =
        next_line.substr(0, c.inside_a_character ? next_line.find('\xc3') + 1 : next_line.find("pi"));
    const std::filesystem::path journal = state.path() / "journal" / "usinages.jsonl";
    std::filesystem::create_directories(journal.parent_path());
    std::ofstream(journal, std::ios::binary) << whole << torn;

    device.run_job(json{{"file", "cut.nc"},
                        {"gcode", cut_gcode()},
                        {"tools", {{{"number", 2}, {"name", "fraise 6"}, {"diameter", 6}, {"cut_time", kCutNow}}}}});
    device.status_until([&](const json&) {
      const json on_disk = interrupted_record(state.path());
      return on_disk.is_object() && on_disk.value("acked", 0u) > 30;
    });
    first.reset();  // SIGKILL

    RunningHub again(arguments, kEnglish);
    ASSERT_TRUE(again.started());
    const Device after(again, "tab-a");
    after.status_until([&](const json&) { return journal_of(again, "cut.nc").size() == 2u; });
    std::ifstream in(journal, std::ios::binary);
    const std::vector<std::string> lines = lines_of(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], earlier.dump());
    EXPECT_EQ(lines[1], ended.dump());
    EXPECT_EQ(lines[2], torn);
    const json started = json::parse(lines[3], nullptr, false);
    const json interrupted = json::parse(lines[4], nullptr, false);
    EXPECT_EQ(started.value("event", ""), "start") << lines[3];
    EXPECT_EQ(started.value("file", ""), "cut.nc") << lines[3];
    EXPECT_EQ(interrupted.value("event", ""), "interrupted") << lines[4];
    EXPECT_EQ(interrupted.value("detail", ""), "Vemro stopped during the job") << lines[4];
    EXPECT_EQ(interrupted["job"], started["job"]);

    // The console names the journal, once the hub has shown what the
    // machine's connection found.
    const std::string notice = "machining log: one unreadable line skipped in " + journal.string();
    const auto told = [&] {
      const json console = after.get("/hub/v1/view?since=0")["console"];
      return std::ranges::any_of(console, [&](const json& row) { return row.value("text", "") == notice; });
    };
    after.status_until([&](const json&) { return told(); });
    EXPECT_TRUE(told()) << after.get("/hub/v1/view?since=0")["console"].dump();

    const hub::testing::Reply usage = after.call("usage_read");
    ASSERT_EQ(usage.status, 200) << usage.body;
    const json report = json::parse(usage.body)["result"];
    json wear = json::object();
    for (const json& row : report["tools"]) wear[row["name"].get<std::string>()] = row["cut_s"];
    const double done = interrupted["lines_done"].get<double>() / interrupted["lines"].get<double>();
    EXPECT_GT(done, 0);
    EXPECT_DOUBLE_EQ(wear.value("fraise 3", 0.0), kCutBefore) << usage.body;
    EXPECT_DOUBLE_EQ(wear.value("fraise 6", 0.0), kCutNow * done) << usage.body;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    journal_after_a_cut(c);
  }
}

}  // namespace
}  // namespace vemro::system
