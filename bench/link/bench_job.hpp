#pragma once

// The link that the link benchmarks drive, the job they stream, and its
// start.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "link/link.hpp"

namespace vemro::bench {

// A link over `transport` with the stock GRBL profile; none when it did not
// start.
inline std::shared_ptr<link::Link> start_link(std::unique_ptr<link::Transport> transport) {
  auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  auto started = link::Link::start(link::LinkSetup{std::move(transport),
                                                   "bench",
                                                   link::LinkOptions::from_profile(profile),
                                                   profile,
                                                   std::nullopt,
                                                   false,
                                                   {},
                                                   nullptr,
                                                   {},
                                                   {},
                                                   {}});
  return started ? *started : nullptr;
}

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
                                                        machine::ConfirmAction::StartJob, {}, std::nullopt, {}, {}});
}

}  // namespace vemro::bench
