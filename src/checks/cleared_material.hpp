#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "checks/job_check_request.hpp"
#include "checks/preflight_position.hpp"
#include "gcode/axes.hpp"

// The material that a job has already cut, so that a rapid move below the
// top of the stock can be told apart from one through uncut stock. Cuts are
// recorded as short capsules (the disc swept by three quarters of the cutter
// along a piece of at most 2 mm, removing everything above the piece's axis)
// filed in a grid of square cells. Work coordinates, millimetres, Z up; the
// stock fills everything below its top. A job of millions of cuts is held in
// about 12 bytes a piece: the points are kept to 2.4e-7 mm.
namespace vemro::preflight {

// One recorded piece of cut.
struct Capsule {
  machine::Axes start{};
  machine::Axes end{};
  double radius = 0.0;
  bool operator==(const Capsule&) const = default;
};

class ClearedMaterial {
 public:
  // An empty tool table: no radius, so no cut is ever recorded.
  ClearedMaterial();
  ~ClearedMaterial();
  ClearedMaterial(ClearedMaterial&&) noexcept;
  ClearedMaterial& operator=(ClearedMaterial&&) noexcept;

  bool tool_table_known() const { return !tool_table_.empty(); }
  // Smallest diameter of the table (meaningless when the table is empty).
  double smallest_diameter() const { return smallest_diameter_; }
  const std::map<uint32_t, double>& tool_table() const { return tool_table_; }
  // The cutter radius of the next cut.
  std::optional<double> current_radius() const { return current_radius_; }
  // A T word has been seen since the last cutting move.
  bool tool_named() const { return tool_named_; }
  // The work offset under which the capsules were recorded.
  const std::optional<machine::Axes>& origin() const { return origin_; }

  // A T word: the radius of that tool when the table has it (a whole number
  // 0..4294967295), otherwise unknown.
  void select_tool(double value);
  // A stop (M0, M1, M6) with no tool named since the last cut: the operator
  // may mount any tool of the table, so the radius becomes the smaller of the
  // current one and the table's smallest.
  void stop_without_named_tool();
  // The work offset of a line. A different one (compared exactly, known and
  // unknown differing) forgets every cut: they were made in another frame.
  void set_origin(const std::optional<machine::Axes>& origin);
  // A cutting move along `points` (none when its path is not known).
  void add_cut(std::span<const machine::Axes> points, double stock_top);

  // Whether the point at fraction i/n of the straight move from `start` to
  // `end` lies in uncut stock.
  bool point_in_stock(const machine::Axes& start, const machine::Axes& end, uint64_t i, uint64_t n,
                      double stock_top) const;
  // True when no sample of the straight move (one at least every 0.5 mm, at
  // most 400000) lies in uncut stock. A move longer than 100000 mm, or whose
  // length is not finite, is never clear.
  bool path_is_clear(const machine::Axes& start, const machine::Axes& end, double stock_top) const;

  size_t capsule_count() const;
  // The recorded capsules, in order, as stored: their points are rounded to
  // 2.4e-7 mm (for tests and cross-checks).
  std::vector<Capsule> capsules() const;
  // Bytes held by the capsules and their index. Past a budget of 400 MiB
  // further cuts are not recorded: the material they removed counts as
  // still there.
  size_t memory_bytes() const;

 private:
  friend ClearedMaterial tool_diameters(std::span<const ToolDiameter> tools);
  struct Index;

  void clear_cuts();

  std::map<uint32_t, double> tool_table_;
  double smallest_diameter_ = 0.0;
  std::optional<double> current_radius_;
  bool tool_named_ = false;
  std::optional<machine::Axes> origin_;
  std::unique_ptr<Index> index_;
};

// The record of one dry run, from the job's tool table: entries whose
// diameter is not positive and finite are ignored, a number listed twice
// keeps its smaller diameter, and the first listed tool is the one mounted.
ClearedMaterial tool_diameters(std::span<const ToolDiameter> tools);

// Whether a straight rapid move crosses uncut stock. Unknown ends, an empty
// tool table and moves longer than 100000 mm always do.
bool rapid_hits_stock(const TrackedPosition& start, const TrackedPosition& end, const ClearedMaterial& material,
                      double stock_top);

// Straight pieces that follow an arc, within 0.05 mm of it (at most 4096).
// `first_axis` and `second_axis` (0 X, 1 Y, 2 Z) span the arc's plane and
// `centre` is given on them; the third axis moves linearly from start to
// end. A start equal to the end is a full turn.
std::vector<machine::Axes> arc_points(const machine::Axes& start, const machine::Axes& end, int first_axis,
                                      int second_axis, double centre_first, double centre_second, bool clockwise);

}  // namespace vemro::preflight
