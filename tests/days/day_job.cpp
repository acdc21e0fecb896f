#include "days/day_job.hpp"

#include <cmath>

#include <fmt/format.h>

namespace vemro::days {

namespace {

double to_eighth(double value) { return std::round(value * 8) / 8; }

// Eighths are exact in three decimals.
std::string move_line(const virt::Vec3& to) { return fmt::format("G1 X{:.3f} Y{:.3f} Z{:.3f}\n", to[0], to[1], to[2]); }

}  // namespace

DayJob make_day_job(Draw& draw, bool zoned, const virt::Vec3& work, const virt::Vec3& towards) {
  DayJob job;
  job.tool_change = draw.chance(35);
  // Rows across X, stepping along Y, slowly: a job of one to five seconds
  // at the day's speed, its lines acknowledged one after another.
  const double width = draw.eighths(24, 48);
  const double row_step = draw.eighths(2, 3);
  const int rows = 12 + static_cast<int>(draw.below(13));
  const int feed = 60 + 10 * static_cast<int>(draw.below(7));
  const double depth = draw.eighths(0, 4);
  const virt::Vec3 base{to_eighth(work[0]), to_eighth(work[1]), to_eighth(work[2])};
  const double sx = towards[0] < 0 ? -1 : 1;
  const double sy = towards[1] < 0 ? -1 : 1;

  job.gcode = fmt::format("G21 G90 G94\nM3 S1000\nG1 F{}\n", feed);
  virt::Vec3 at{};
  for (int row = 0; row < rows; ++row) {
    const double y = base[1] + sy * (0.5 + row * row_step);
    const double near_x = base[0] + sx * 0.5;
    const double far_x = base[0] + sx * (0.5 + width);
    const double z = base[2] - depth;
    const bool outward = row % 2 == 0;
    job.gcode += move_line(at = {outward ? near_x : far_x, y, z});
    job.gcode += move_line(at = {outward ? far_x : near_x, y, z});
    // Early enough that the day often finds the job waiting there.
    if (job.tool_change && row == rows / 4) job.gcode += "M5\nT2 M6\nM3 S1200\n";
  }
  job.gcode += "M5\n";
  job.last_point = at;
  if (zoned) {
    // A vice behind where the cut begins, 4 mm clear of it: more than the
    // tool's radius and the zone's margin.
    const double height = row_step * rows + 2;
    job.project_zones = nlohmann::json::array({{{"name", "vice"},
                                                {"shape",
                                                 {{"kind", "rect"},
                                                  {"x", base[0] - sx * 4},
                                                  {"y", base[1] - sy * 1},
                                                  {"width", -sx * 5},
                                                  {"height", sy * height}}}}});
  }
  return job;
}

}  // namespace vemro::days
