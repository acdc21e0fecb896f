// The README's first job, run as printed: the shell blocks of its section,
// in order, twice on one hub that drives the simulated machine. Only the
// port is the test hub's; the home folder is one of the test's own, where
// the hub keeps its code as it does when scripts/run starts it, and where
// the blocks run, as in a reader's new terminal. Each run must queue, start
// and finish a job of its own, whatever the runs before it left in the
// queue: the job of a .nc file that the blocks write, sent through the
// README's line that wraps a file in the job's JSON.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

// The blocks as a reader pastes them into a shell of a hub on `port`; a
// step that fails ends the run, with what it said.
std::string first_job_script(std::uint16_t port) {
  std::string script = first_job_blocks();
  const std::string address = "127.0.0.1:46590";
  const auto at = script.find(address);
  if (at == std::string::npos) {
    ADD_FAILURE() << kReadme << ": no hub address in its first job";
    return "exit 1";
  }
  script.replace(at, address.size(), "127.0.0.1:" + std::to_string(port));
  return "set -e\nexec 2>&1\ncd\n" + script;
}

testing::BashRun run_blocks(const std::string& script, const TempFolder& home) {
  return testing::run_bash(script, {"first-job"}, {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"});
}

std::filesystem::path state_folder(const TempFolder& home) { return home.path() / ".local/state/vemro-hub"; }

// The lines of the README that name something in double quotes after
// `key`, as `"key":"value"`.
std::vector<std::string> quoted_values(std::string_view key) {
  std::ifstream file(kReadme);
  const std::string opening = fmt::format("\"{}\":\"", key);
  std::vector<std::string> values;
  for (std::string line; std::getline(file, line);) {
    const auto at = line.find(opening);
    if (at == std::string::npos) continue;
    const auto from = at + opening.size();
    values.push_back(line.substr(from, line.find('"', from) - from));
  }
  return values;
}

// The line that wraps a .nc file from disk in the job's JSON, as the
// README prints it beside the first job: the blocks run it.
TEST(ReadmeFirstJob, SendsTheJobFromAFileThroughTheWrapperLine) {
  const std::string blocks = first_job_blocks();
  EXPECT_NE(blocks.find("\nanswer=$(jq -Rs --arg file square.nc '{file: $file, gcode: .}' square.nc | "
                        "curl -s \"${opts[@]}\" --data-binary @- $hub/jobs)\n"),
            std::string::npos)
      << blocks;
}

TEST(ReadmeFirstJob, RunsTwiceAsPrinted) {
  TempFolder home;
  RunningHub hub({"--vitesse-virtuelle", "20", "--donnees", state_folder(home).string()}, testing::kEnglish);
  ASSERT_TRUE(hub.started());
  const testing::PairedDevice device(hub, "test");
  const std::string script = first_job_script(hub.port());
  for (int run = 1; run <= 2; ++run) {
    const testing::BashRun ran = run_blocks(script, home);
    EXPECT_EQ(ran.status, 0) << "run " << run << ":\n" << ran.out;
    // The run's own job, the latest in the queue, finished.
    const nlohmann::json jobs = device.get("/hub/v1/jobs")["jobs"];
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(run)) << jobs.dump();
    EXPECT_EQ(jobs.back()["state"], "finished") << "run " << run << ":\n" << ran.out;
    // The job is the file's, all of it: its name and its 11 lines.
    EXPECT_EQ(jobs.back()["name"], "square.nc") << jobs.back().dump();
    EXPECT_EQ(jobs.back()["lines"], 11) << jobs.back().dump();
    EXPECT_NE(ran.out.find(R"("result":{"lines":11,)"), std::string::npos) << "run " << run << ":\n" << ran.out;
    // Every answer printed is a line of its own.
    std::istringstream out(ran.out);
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with('{')) {
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      }
    }
  }
  // The journal names the simulated machine as the README says.
  const std::vector<std::string> named = quoted_values("device");
  ASSERT_EQ(named.size(), 1u) << kReadme;
  std::ifstream journal(state_folder(home) / "journal" / "usinages.jsonl");
  int lines = 0;
  for (std::string line; std::getline(journal, line); ++lines) {
    EXPECT_EQ(nlohmann::json::parse(line, nullptr, false).value("device", ""), named[0]) << line;
  }
  EXPECT_EQ(lines, 4);
}

// A wrong code in the state folder: the first wait stops at its first
// answer and says where the code is, long before its 60 s and the hub's
// limit of wrong codes in a row.
TEST(ReadmeFirstJob, AWrongCodeStopsTheRunAtOnce) {
  TempFolder home;
  RunningHub hub({"--vitesse-virtuelle", "20", "--donnees", state_folder(home).string()}, testing::kEnglish);
  ASSERT_TRUE(hub.started());
  const std::string code = hub.kept_code();
  home.write(".local/state/vemro-hub/code", code == "AAAAAA" ? "BBBBBB" : "AAAAAA");
  const testing::BashRun ran = run_blocks(first_job_script(hub.port()), home);
  EXPECT_NE(ran.status, 0) << ran.out;
  EXPECT_NE(ran.out.find(R"(the hub refused the pairing code (401: {"error":"wrong pairing code"}); the code is in )"
                         R"(the hub's banner and in )" +
                         (state_folder(home) / "code").string()),
            std::string::npos)
      << ran.out;
  EXPECT_EQ(ran.out.find("after 60 s"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace vemro::hub
