#pragma once

#include <cstddef>
#include <cstdio>
#include <random>
#include <string>

// A job as a CAM program writes it, for the benchmarks of the job path:
// 3D finishing moves that give only their axes, G1 lines with a feed, 10% of
// arcs (G2 with centre offsets, G3 with a radius), Z retracts, a comment line
// for each pass, a trailing comment now and then, and a tool change for each
// operation. About 26 bytes a line: 64 MiB make some 2.5 million lines.
namespace vemro::bench {

inline std::string cam_job(std::size_t bytes) {
  std::mt19937_64 random(20261214);
  std::uniform_real_distribution<double> coordinate(0.0, 300.0);
  std::uniform_real_distribution<double> depth(-12.0, 0.0);
  std::uniform_int_distribution<int> pick(0, 999);
  std::string job;
  job.reserve(bytes + 256);
  job += "(Vemro benchmark job, 6 mm flat end mill)\nG21 G90 G17 G54\nT1 M6\nS18000 M3\nG0 Z5.000\n";
  char line[160];
  int pass = 0;
  while (job.size() < bytes) {
    const int kind = pick(random);
    const double x = coordinate(random);
    const double y = coordinate(random);
    const double z = depth(random);
    int n = 0;
    if (kind < 550) {
      n = std::snprintf(line, sizeof line, "X%.3f Y%.3f Z%.3f\n", x, y, z);
    } else if (kind < 790) {
      n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z%.3f F1500\n", x, y, z);
    } else if (kind < 840) {
      n = std::snprintf(line, sizeof line, "G2 X%.3f Y%.3f I%.3f J%.3f\n", x, y, x / 50 - 3, y / 50 - 3);
    } else if (kind < 890) {
      n = std::snprintf(line, sizeof line, "G3 X%.3f Y%.3f R%.3f\n", x, y, 2.0 + x / 40);
    } else if (kind < 970) {
      n = std::snprintf(line, sizeof line, "Z%.3f\n", z);
    } else if (kind < 980) {
      n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f ; corner\n", x, y);
    } else if (kind < 999) {
      ++pass;
      n = std::snprintf(line, sizeof line, "(Pass %d, depth %.2f)\nG0 Z5.000\n", pass, z);
    } else {
      n = std::snprintf(line, sizeof line, "(Operation %d: contour)\nG0 Z5.000\nT%d M6\nS18000 M3\n", pass + 1,
                        pass % 4 + 1);
    }
    job.append(line, static_cast<std::size_t>(n));
  }
  job += "G0 Z5.000\nM5\nM30\n";
  return job;
}

}  // namespace vemro::bench
