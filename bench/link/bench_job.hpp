#pragma once

// The job that the link benchmarks stream, and its start.

#include <expected>
#include <string>

#include "link/link.hpp"

namespace vemro::bench {

// Short moves to and fro along X, `lines` lines in all.
inline std::string job_text(int lines) {
  std::string text = "G21 G90 G1 F1000\n";
  for (int i = 1; i < lines; ++i) text += i % 2 ? "X-1\n" : "X-2\n";
  return text;
}

// Starts the job as the client's start command does; false when refused.
inline bool start_job(link::Link& link, const std::string& gcode) {
  const auto prompt = link.ask_confirmation(machine::ConfirmAction::StartJob);
  return prompt && link.start_job(link::JobStartRequest{"bench.nc", gcode, prompt->token,
                                                        machine::ConfirmAction::StartJob, {}, std::nullopt, {}});
}

}  // namespace vemro::bench
