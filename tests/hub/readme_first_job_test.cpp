// The README's first job, run as printed: the shell blocks of its section,
// in order, twice on one hub that drives the simulated machine. Only the
// port is the test hub's; the home folder is one of the test's own, where
// the hub keeps its code as it does when scripts/run starts it. Each run
// must queue, start and finish a job of its own, whatever the runs before
// it left in the queue.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "hub/bash_run.hpp"
#include "hub/hub_process.hpp"
#include "hub/paired_device.hpp"

namespace vemro::hub {
namespace {

using testing::RunningHub;
using testing::TempFolder;

constexpr const char* kReadme = VEMRO_SOURCE_ROOT "/README.md";

// The sh blocks of the README's "## A first job" section, one after the
// other, as a reader pastes them.
std::string first_job_blocks() {
  std::ifstream file(kReadme);
  std::string script;
  bool in_section = false;
  bool in_block = false;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("## ")) in_section = line == "## A first job";
    if (!in_section) continue;
    if (line.starts_with("```")) {
      in_block = !in_block && line == "```sh";
    } else if (in_block) {
      script += line + "\n";
    }
  }
  return script;
}

TEST(ReadmeFirstJob, RunsTwiceAsPrinted) {
  std::string script = first_job_blocks();
  const std::string address = "127.0.0.1:46590";
  const auto at = script.find(address);
  ASSERT_NE(at, std::string::npos) << kReadme << ": no hub address in its first job";

  TempFolder home;
  RunningHub hub({"--vitesse-virtuelle", "20", "--donnees", (home.path() / ".local/state/vemro-hub").string()},
                 testing::kEnglish);
  ASSERT_TRUE(hub.started());
  const testing::PairedDevice device(hub, "test");
  script.replace(at, address.size(), "127.0.0.1:" + std::to_string(hub.port()));
  // A step that fails ends the run, with what it said.
  script = "set -e\nexec 2>&1\n" + script;
  for (int run = 1; run <= 2; ++run) {
    const testing::BashRun ran =
        testing::run_bash(script, {"first-job"}, {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(ran.status, 0) << "run " << run << ":\n" << ran.out;
    // The run's own job, the latest in the queue, finished.
    const nlohmann::json jobs = device.get("/hub/v1/jobs")["jobs"];
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(run)) << jobs.dump();
    EXPECT_EQ(jobs.back()["state"], "finished") << "run " << run << ":\n" << ran.out;
  }
}

}  // namespace
}  // namespace vemro::hub
