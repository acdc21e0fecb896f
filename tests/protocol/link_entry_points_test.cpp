// The hub's ways into a link: the emergency stop, the state of each
// refresh, and the close with its interrupted-job record.
#include "protocol/link_entry_points.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "link/link_harness.hpp"
#include "protocol/link_records.hpp"
#include "protocol_harness.hpp"
#include "support/language_scope.hpp"

namespace vemro::vue {
namespace {

using namespace std::chrono_literals;
using link::testing::SimController;
using testing::run;
using testing::StateLog;
using testing::TestStation;
using testing::text_of;

class EntryPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = testing::start_link(controller_.transport(), profile_, testing::station_factory(station_));
    ASSERT_TRUE(link_);
    StateLog states(*link_);
    ASSERT_TRUE(states.wait_connected());
  }

  void start_a_job_record() {
    auto station = link_->station();
    station::InterruptedJob job;
    job.file = "plaque.nc";
    job.gcode = "G0 X1\n";
    job.total = 1;
    station->job_records().start(std::move(job), 0);
  }
  std::string interrupted_reason() {
    auto station = link_->station();
    const auto& job = station->job_records().interrupted();
    return job && job->summary ? job->summary->reason : "none";
  }

  vemro::testing::LanguageScope english_{"en"};
  profiles::DeviceProfile profile_ = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  SimController controller_{link::testing::quick_setup(profile_)};
  TestStation* station_ = nullptr;
  std::shared_ptr<link::Link> link_;
};

TEST_F(EntryPoints, AStopAnswersAtOnceWhileACommandHoldsTheStationForItsWait) {
  // A command that holds the station while it waits for a session that
  // does not answer.
  std::promise<void> queued;
  station_->during = [&](const MachineCommand& c, link::Link& l) -> std::optional<CommandAnswer> {
    if (!c.is<cmd::ProbeNext>()) return std::nullopt;
    auto pending = l.submit<int>([](link::Session&) -> std::expected<int, link::LinkError> { return 1; });
    queued.set_value();
    auto answer = pending.wait();
    if (!answer) return std::unexpected(std::move(answer.error()).into_text());
    return nlohmann::json(*answer);
  };
  link::testing::SessionHold hold(*link_);
  auto waiting = std::async(std::launch::async, [&] { return run(*link_, "probe_next"); });
  queued.get_future().wait();

  EXPECT_EQ(text_of(run(*link_, "emergency_stop")), "null");
  // Answered while the command still waits: held behind the station, the
  // STOP would come only once the command gave up, 5 s on.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  hold.release();
  EXPECT_EQ(text_of(waiting.get()), "error: command cancelled by STOP");
  EXPECT_TRUE(controller_.wait_written([](const std::string& w) { return w.find('\x18') != std::string::npos; }, 5s));
  // The station heard of the STOP as the command ended; a failed command
  // has no hook.
  EXPECT_EQ(station_->calls(), (std::vector<std::string>{"offer probe_next", "cancel_on_stop"}));
}

TEST_F(EntryPoints, StopsOnAClosedLinkAreRefusedButTheStationStillHears) {
  EXPECT_TRUE(emergency_stop(*link_));
  EXPECT_TRUE(emergency_stop(*link_));
  EXPECT_EQ(records_of(*link_).stops_asked.load(), 2u);
  link_->close();
  EXPECT_EQ(text_of(run(*link_, "emergency_stop")), "error: the connection to the machine is closed");
  save_interrupted_job(*link_);
  // However many stops came, the station cancels its work once.
  const auto calls = station_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancel_on_stop"), 1);
}

TEST_F(EntryPoints, AJobCutShortByTheCloseKeepsTheFirstReason) {
  start_a_job_record();
  shut_down(*link_);
  save_interrupted_job(*link_);
  EXPECT_EQ(interrupted_reason(), "connection closed during the job");
}

TEST_F(EntryPoints, AStopBeforeTheCloseIsTheJobsReason) {
  start_a_job_record();
  ASSERT_TRUE(emergency_stop(*link_));
  shut_down(*link_);
  save_interrupted_job(*link_);
  EXPECT_EQ(interrupted_reason(), "STOP requested");
}

TEST_F(EntryPoints, EachStateHandsOutItsNewsOnceAndCarriesTheStationsPart) {
  StateLog states(*link_);
  ASSERT_TRUE(states.wait_idle());
  link_->push_notice(machine::kNoticeInfo, "probe ready");
  const json::Value first = states.poll();
  EXPECT_NE(first["console"].dump().find("probe ready"), std::string::npos);
  EXPECT_TRUE(first.contains("probe"));
  // Nothing happened since: the second state has no news.
  const int updates = station_->updates;
  const json::Value second = states.poll();
  EXPECT_EQ(second["console"], json::Value::array());
  EXPECT_EQ(second["events"], json::Value::array());
  EXPECT_EQ(second["incidents"], json::Value::array());
  EXPECT_EQ(station_->updates, updates + 1);
}

}  // namespace
}  // namespace vemro::vue
