/*
 * Gives a usage counter its starting state, turns its seconds into hours and brings a maintenance
 * task within bounds. The sanitize step trims and cuts the name, clamps the numbers, and then
 * judges the cleaned values, not the ones handed in.
 */
#include "usage/machine_usage.hpp"

#include <algorithm>
#include <cmath>

#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::usage {
namespace {

// The first `count` Unicode scalar values of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so other bytes start a character. For "éa"
  // and a count of 1, the cut falls at byte 2, before "a", and "é" stays whole.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && seen++ == count) return text.substr(0, i);
  }
  return text;
}

}  // namespace

std::string_view basis_name(Basis basis) { return basis == Basis::Spindle ? "spindle" : "machine"; }

double clamp_finite(double x, double low, double high) {
  // std::clamp would let a NaN through and turn infinity into `high`; as 0, an infinite every_h
  // makes sanitize refuse the task.
  if (!std::isfinite(x)) return 0;
  return std::clamp(x, low, high);
}

std::vector<MaintenanceTask> MaintenanceTask::defaults() {
  return {
      {i18n::text_string("Graissage", "Lubrication"), 50, Basis::Machine, 0, {}},
      {i18n::text_string("Courroies", "Belts"), 200, Basis::Machine, 0, {}},
      {i18n::text_string("Roulements", "Bearings"), 500, Basis::Spindle, 0, {}},
  };
}

std::optional<MaintenanceTask> MaintenanceTask::sanitize(MaintenanceTask task) {
  task.name = std::string(first_chars(i18n::trim(task.name), kMaxTaskNameChars));
  task.every_h = clamp_finite(task.every_h, 0, kMaxEveryH);
  task.done_at_h = clamp_finite(task.done_at_h, 0, kMaxDoneAtH);
  if (!(task.every_h > 0) || task.name.empty()) return std::nullopt;
  return task;
}

MachineUsage MachineUsage::fresh(std::string_view today) {
  MachineUsage usage;
  usage.since = std::string(today);
  usage.tasks = MaintenanceTask::defaults();
  return usage;
}

double MachineUsage::total_hours(Basis basis) const { return (basis == Basis::Spindle ? spindle_s : machine_s) / 3600; }

}  // namespace vemro::usage
