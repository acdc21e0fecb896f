#include "protocol/job_start.hpp"

#include <gtest/gtest.h>

namespace vemro::vue {
namespace {

// The journal's start line names the job's tools with their planned cut,
// which is what the tools' wear is counted from: a resumed job names them
// too, with the cut that remains (its resume plan worked that out); a frame
// or a dry run cuts nothing.
TEST(JobTiming, AJobResumedOrNotNamesItsToolsAndOnlyAFreshOneItsEstimate) {
  StartJobRequest request;
  request.tools = {{3, "fraise 6 mm", 6, 540, 12000}};
  request.estimate = 900;
  const std::vector<usage::JobTool> tools = {{3, "fraise 6 mm", 540, 12000}};

  struct Case {
    const char* what;
    JobKind kind;
    bool resume;
    JobTiming timing;
  };
  const Case kCases[] = {
      {"job", JobKind::job, false, {450.0, tools}},
      {"resumed job", JobKind::job, true, {std::nullopt, tools}},
      {"frame", JobKind::frame, false, {}},
      {"dry run", JobKind::dry_run, false, {}},
  };
  for (const auto& c : kCases) {
    request.kind = c.kind;
    request.resume = c.resume;
    EXPECT_EQ(job_timing(request, 2.0), c.timing) << c.what;
  }
}

}  // namespace
}  // namespace vemro::vue
