#include <algorithm>
#include <cmath>
#include <limits>

#include "profiles/keep_out_zone.hpp"

// Each distance is the hypotenuse of the offset between a point and the
// nearest point of a segment. A job's dry run asks these questions for every
// move near a zone of up to 1000 edges, so the work is cut where it cannot
// change the answer: an edge whose bounding box lies clear of the move's box
// can neither touch nor cross the move, nor be nearer than an edge already
// measured that is closer than its box; and offsets are compared by their
// squares, the hypotenuse being taken only where it can decide. The answers
// are those of measuring every edge (a margin of 1e-6 mm covers the rounding
// of coordinates up to 1e9 mm), save that four points collinear to within
// rounding no longer make a false crossing.
namespace vemro::zone_geometry {
namespace {

// A point within this distance of the outline counts as on it.
constexpr double kOnOutline = 1e-9;
// Squares above this are certainly farther than kOnOutline.
constexpr double kOnOutlineSquared = 4 * kOnOutline * kOnOutline;
// Relative slack between a square and the square of its hypotenuse.
constexpr double kSquareSlack = 1.0 + 1e-9;
// More than the rounding of any distance between points within 1e9 mm.
constexpr double kRoundingMargin = 1e-6;

// From the nearest point of AB to P.
struct Offset {
  double x;
  double y;
  double squared() const { return x * x + y * y; }
  double length() const { return std::hypot(x, y); }
};

inline Offset offset_to_segment(Point p, Point a, Point b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double length2 = dx * dx + dy * dy;
  double s = 0.0;
  if (length2 > 0.0) {
    s = ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2;
    s = s < 0.0 ? 0.0 : s;
    s = s > 1.0 ? 1.0 : s;
  }
  return {p.x - (a.x + s * dx), p.y - (a.y + s * dy)};
}

// The bounding box of a segment.
struct Box {
  double min_x, min_y, max_x, max_y;
  Box(Point a, Point b)
      : min_x(a.x < b.x ? a.x : b.x),
        min_y(a.y < b.y ? a.y : b.y),
        max_x(a.x < b.x ? b.x : a.x),
        max_y(a.y < b.y ? b.y : a.y) {}
  // The distance between the boxes along X and along Y (0 where they overlap).
  Point gap(const Box& o) const {
    return {positive(o.min_x - max_x) + positive(min_x - o.max_x),
            positive(o.min_y - max_y) + positive(min_y - o.max_y)};
  }
  static double positive(double v) { return v > 0.0 ? v : 0.0; }
};

inline bool on_segment(Point p, Point a, Point b) {
  // Most edges are far from the point: their box is enough to tell.
  if (p.y < std::min(a.y, b.y) - kRoundingMargin || p.y > std::max(a.y, b.y) + kRoundingMargin) return false;
  if (p.x < std::min(a.x, b.x) - kRoundingMargin || p.x > std::max(a.x, b.x) + kRoundingMargin) return false;
  const Offset o = offset_to_segment(p, a, b);
  return !(o.squared() > kOnOutlineSquared) && o.length() <= kOnOutline;
}

// Whether the edge from `from` to `to` crosses the ray from P towards
// increasing X (the even-odd rule's count).
bool crosses_ray(Point p, Point from, Point to) {
  if ((p.y < from.y) == (p.y < to.y)) return false;
  return p.x < from.x + (to.x - from.x) * (p.y - from.y) / (to.y - from.y);
}

double cross(Point d, Point q, Point p) { return d.x * (p.y - q.y) - d.y * (p.x - q.x); }

// Strictly left of the directed line through q with direction d.
bool left_of(Point q, Point d, Point p) { return cross(d, q, p) > 0.0; }

// The least of many distances, taking hypotenuses only for offsets whose
// square may still be the least. Like fmin, a value that is not a number
// never wins.
class LeastDistance {
 public:
  // True when something at least `lower_bound` away cannot be the least,
  // whatever the rounding of its own distance.
  bool beyond(Point gap) const {
    const double gx = Box::positive(gap.x - kRoundingMargin);
    const double gy = Box::positive(gap.y - kRoundingMargin);
    return gx * gx + gy * gy > least_squared_ * kSquareSlack;
  }

  void add(const Offset& o) {
    const double squared = o.squared();
    if (!(squared <= least_squared_ * kSquareSlack)) return;
    if (squared < least_squared_) least_squared_ = squared;
    const double length = o.length();
    if (length < least_) least_ = length;
  }
  double value() const { return least_; }

 private:
  double least_ = std::numeric_limits<double>::infinity();
  double least_squared_ = std::numeric_limits<double>::infinity();
};

}  // namespace

double point_segment_distance(Point p, Point a, Point b) { return offset_to_segment(p, a, b).length(); }

bool point_in_polygon(std::span<const Point> points, Point p) {
  if (points.empty()) return false;
  // One pass: a point on any edge answers at once, else the even-odd count
  // of edges crossed by a ray towards increasing X decides.
  bool inside = false;
  Point from = points.back();
  for (const Point& to : points) {
    if (on_segment(p, from, to)) return true;
    if (crosses_ray(p, from, to)) inside = !inside;
    from = to;
  }
  return inside;
}

double polygon_point_distance(std::span<const Point> points, Point p) {
  if (point_in_polygon(points, p)) return 0.0;
  LeastDistance least;
  Point from = points.empty() ? Point{} : points.back();
  for (const Point& to : points) {
    least.add(offset_to_segment(p, from, to));
    from = to;
  }
  return least.value();
}

double segment_polygon_distance(std::span<const Point> points, Point a, Point b) {
  if (points.empty()) return std::numeric_limits<double>::infinity();
  // First pass: whether A or B lies in the polygon (even-odd counts, or an
  // end on the outline), whether AB crosses an edge, and which edge's box
  // lies nearest to AB's box.
  const Point ab{b.x - a.x, b.y - a.y};
  const Box segment_box(a, b);
  bool a_inside = false;
  bool b_inside = false;
  std::size_t nearest = 0;
  double nearest_gap = std::numeric_limits<double>::infinity();
  Point e1 = points.back();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point e2 = points[i];
    if (crosses_ray(a, e1, e2)) a_inside = !a_inside;
    if (crosses_ray(b, e1, e2)) b_inside = !b_inside;
    const Point gap = segment_box.gap(Box(e1, e2));
    // Only an edge whose box meets AB's can touch an end or cross AB.
    if (!(gap.x > kRoundingMargin || gap.y > kRoundingMargin)) {
      if (on_segment(a, e1, e2) || on_segment(b, e1, e2)) return 0.0;
      const Point edge{e2.x - e1.x, e2.y - e1.y};
      if (left_of(e1, edge, a) != left_of(e1, edge, b) && left_of(a, ab, e1) != left_of(a, ab, e2)) {
        return 0.0;  // the segment crosses this edge: nothing is nearer
      }
    }
    const double gap2 = gap.x * gap.x + gap.y * gap.y;
    if (gap2 < nearest_gap) {
      nearest_gap = gap2;
      nearest = i;
    }
    e1 = e2;
  }
  if (a_inside || b_inside) return 0.0;

  // Second pass: the least end-to-edge distance. Starting from the edge
  // that is probably nearest lets the boxes rule out most of the others.
  LeastDistance least;
  auto add_edge = [&](Point e1, Point e2) {
    least.add(offset_to_segment(a, e1, e2));
    least.add(offset_to_segment(b, e1, e2));
    least.add(offset_to_segment(e1, a, b));
    least.add(offset_to_segment(e2, a, b));
  };
  add_edge(points[nearest == 0 ? points.size() - 1 : nearest - 1], points[nearest]);
  e1 = points.back();
  for (const Point& e2 : points) {
    if (!least.beyond(segment_box.gap(Box(e1, e2)))) add_edge(e1, e2);
    e1 = e2;
  }
  return least.value();
}

}  // namespace vemro::zone_geometry
