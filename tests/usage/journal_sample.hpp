#pragma once

#include <cstdint>

#include "usage/journal_entry.hpp"

namespace vemro::usage::sample {

// A journal line of job `job` with only its required keys.
inline JournalEntry entry(std::uint64_t job, JournalEvent event) {
  JournalEntry e;
  e.event = event;
  e.job = job;
  e.time = "2024-06-07T08:46:40.123Z";
  e.file = "f.nc";
  e.machine = "COM3";
  e.lines = 10;
  return e;
}

}  // namespace vemro::usage::sample
