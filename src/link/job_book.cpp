#include "link/job_book.hpp"

#include <utility>

namespace vemro::link {

usage::JournalEntry JobBook::start(usage::JobStart start, std::uint64_t now_ms) {
  reason_.reset();
  job_ = RunningJob{start.file, start.job, start.lines, 0, now_ms};
  return usage::start_entry(std::move(start));
}

std::optional<usage::JournalEntry> JobBook::end(bool completed, std::uint64_t now_ms, std::uint64_t now_unix_ms,
                                                std::string machine, std::optional<std::string> device) {
  if (!job_) return std::nullopt;
  RunningJob job = std::move(*job_);
  job_.reset();
  usage::JobEnd end;
  end.job = job.started_utc_ms;
  end.now_unix_ms = now_unix_ms;
  end.file = std::move(job.file);
  end.machine = std::move(machine);
  end.lines = job.lines;
  end.lines_acked = job.acked;
  end.duration_s = static_cast<double>(now_ms >= job.started_ms ? now_ms - job.started_ms : 0) / 1000.0;
  end.device = std::move(device);
  end.completed = completed;
  end.reason = std::exchange(reason_, std::nullopt);
  return usage::end_entry(std::move(end));
}

}  // namespace vemro::link
