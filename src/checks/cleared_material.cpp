#include "checks/cleared_material.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "platform/large_page_block.hpp"

namespace vemro::preflight {
namespace {

using machine::Axes;

// Below the top means below it by more than this.
constexpr double kTopTolerance = 1e-6;
// Longer moves are neither recorded nor sampled: they count as hitting stock.
constexpr double kLongestMove = 100000.0;
// Only three quarters of the cutter counts as removed, for the error of
// positions and the cutter's own wear.
constexpr double kRemovedShare = 0.75;
constexpr uint64_t kMaxSamples = 400000;
// A job of long cuts cannot hold the session thread's memory hostage: past
// this budget further cuts are not recorded, and the material they removed
// counts as still there (rapids through it are then refused, never allowed).
constexpr size_t kMemoryBudget = size_t{400} << 20;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// The cell index. A capsule is filed in every cell (i, j) = (floor(X /
// size), floor(Y / size)) that its box, widened by its radius, touches; so
// every capsule that covers a point is filed in the point's cell, and the
// answers do not depend on the cell size. The size only trades memory for
// the length of the lists a query reads: 8 mm cells hold a typical pocketing
// job in a third of the memory of 2 mm cells, and the first time a page of
// memory is touched costs more than reading a longer list.
//
// The index has levels: level k has cells of kCellSize * 8^k mm, and a
// capsule goes to the first level where it spans at most 16 cells a side.
// Every usual capsule is at level 0; the others exist only so that a huge
// cutter cannot make one capsule touch millions of cells. Past the last
// level, capsules sit in one list that every query reads.
constexpr double kCellSize = 8.0;
constexpr int kLevels = 22;
constexpr double kMaxCellSpan = 15.0;

double cell_size(int level) { return std::ldexp(kCellSize, 3 * level); }
// A power of two: multiplying by it gives exactly the quotient by the size.
double inverse_cell_size(int level) { return std::ldexp(1.0 / kCellSize, -3 * level); }

// Floor of the value, saturated to 64 bits; not a number gives 0. (Written
// out: without SSE4.1 std::floor is a library call, and this runs several
// times for every piece of cut.)
int64_t cell_coordinate(double value) {
  if (!(value > -9223372036854775807.0)) return std::isnan(value) ? 0 : std::numeric_limits<int64_t>::min();
  if (!(value < 9223372036854775807.0)) return std::numeric_limits<int64_t>::max();
  const auto truncated = static_cast<int64_t>(value);
  return value < static_cast<double>(truncated) ? truncated - 1 : truncated;
}

// The memory of the model: blocks of 2 MiB, cut into slices of 128 KiB
// that the stores below share, so that the whole model rounds up to one
// block at most, and a job of millions of cuts takes a few dozen
// allocations instead of thousands. Past the first blocks, which a small
// job touches only in part, the blocks are large pages: a few dozen page
// faults instead of ten thousand.
class Arena {
 public:
  static constexpr size_t kSlice = size_t{128} << 10;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { release(); }

  // A slice of kSlice zero bytes, or null when the system has no memory left.
  void* slice() {
    if (pages_.empty() || used_ == kSlicesPerPage) {
      void* page = platform::allocate_large_page_block(pages_.size() >= kSmallPageBlocks);
      if (page == nullptr) return nullptr;
      pages_.push_back(page);
      used_ = 0;
    }
    return static_cast<char*>(pages_.back()) + kSlice * used_++;
  }
  size_t bytes() const { return pages_.size() * platform::kLargePageBlock + pages_.capacity() * sizeof(void*); }
  void release() {
    for (void* page : pages_) platform::release_large_page_block(page);
    pages_.clear();
    pages_.shrink_to_fit();
    used_ = 0;
  }

 private:
  static constexpr size_t kSlicesPerPage = platform::kLargePageBlock / kSlice;
  static constexpr size_t kSmallPageBlocks = 2;

  std::vector<void*> pages_;
  size_t used_ = 0;
};

// Storage in slices of the arena: growing never copies what is held, so the
// peak stays the size held (a doubling vector would briefly hold three
// halves). Room is reserved before a change, so that running out of memory
// leaves every store as it was.
template <class T>
class Blocks {
 public:
  static constexpr size_t kBlock = Arena::kSlice / sizeof(T);

  explicit Blocks(Arena& arena) : arena_(&arena) {}

  size_t size() const { return size_; }
  T& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const T& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  // Room for `more` further entries; false when memory ran out.
  bool reserve(size_t more) { return size_ + more <= capacity_ || grow(size_ + more); }
  // Within the room reserved.
  T& push_back(const T& value) {
    if (next_ == end_) {
      next_ = blocks_[size_ / kBlock];
      end_ = next_ + kBlock;
    }
    ++size_;
    return *next_++ = value;
  }
  // Forgets the entries; the arena keeps their memory until it is released.
  void clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    size_ = capacity_ = 0;
    next_ = end_ = nullptr;
  }
  size_t bytes() const { return blocks_.capacity() * sizeof(T*); }

 private:
  bool grow(size_t wanted) {
    while (capacity_ < wanted) {
      void* slice = arena_->slice();
      if (slice == nullptr) return false;
      blocks_.push_back(static_cast<T*>(slice));
      capacity_ += kBlock;
    }
    return true;
  }

  Arena* arena_;
  std::vector<T*> blocks_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  T* next_ = nullptr;  // where the next entry goes, up to the end of its block
  T* end_ = nullptr;
};

// The points of the capsules, in the order they were cut. A capsule is named
// by the index of its end point and starts at the point just before it:
// consecutive pieces of a cut share their joint, and a cut that does not go
// on from the last one first stores its own start.
//
// Points are kept in groups of 64 as 32-bit steps of 2^-21 mm from the
// group's first point, kept exactly. The steps round by at most 2.4e-7 mm,
// well inside the 1e-6 mm by which a point must pass a floor; a group whose
// points would stray more than 1 m from its base is closed early. A pass at
// one depth leaves whole groups at the Z of their base: such a group keeps
// X and Y only (8 bytes a point), and the Z steps of the others are kept
// apart.
class PointStore {
 public:
  static constexpr int kGroupShift = 6;
  static constexpr size_t kGroup = size_t{1} << kGroupShift;

  explicit PointStore(Arena& arena) : xy_(arena), z_(arena), groups_(arena) {}

  size_t size() const { return xy_.size(); }
  size_t bytes() const { return xy_.bytes() + z_.bytes() + groups_.bytes(); }

  Axes at(size_t k) const {
    const Group& group = groups_[k >> kGroupShift];
    const XySteps& s = xy_[k];
    const double z =
        group.z_steps == kNone ? group.base[2] : group.base[2] + z_[group.z_steps + (k & (kGroup - 1))] * kStep;
    return {group.base[0] + s.x * kStep, group.base[1] + s.y * kStep, z};
  }

  // Room for the points of one capsule; false when memory ran out.
  bool reserve() { return xy_.reserve(2 * kGroup + 2) && z_.reserve(2 * kGroup) && groups_.reserve(2); }
  // Appends the point in the current group, or as the base of a new one
  // when the group is full; false when it strays too far from the base.
  bool try_append(const Axes& p) {
    if (size() % kGroup == 0) {
      start_group(p);
      return true;
    }
    Group& group = *group_;
    int32_t steps[3];
    for (int a = 0; a < 3; ++a) {
      const double v = (p[a] - group.base[a]) * kStepsPerMm;
      if (!(std::abs(v) <= 2147483647.0)) return false;
      // To the nearest step, halves away from zero; without a branch, as
      // the sign changes from one point to the next.
      steps[a] = static_cast<int32_t>(v + std::copysign(0.5, v));
    }
    if (steps[2] != 0 && group.z_steps == kNone) {
      // The first point off the base's Z: the group's earlier points are at it.
      group.z_steps = static_cast<uint32_t>(z_.size());
      for (size_t k = 0; k < kGroup; ++k) z_.push_back(0);
    }
    if (group.z_steps != kNone) z_[group.z_steps + (size() & (kGroup - 1))] = steps[2];
    xy_.push_back(XySteps{steps[0], steps[1]});
    return true;
  }
  // Appends the point as the base of a new group.
  void append_base(const Axes& p) {
    while (size() % kGroup != 0) xy_.push_back(XySteps{});  // the rest of the group stays unused
    start_group(p);
  }

  void clear() {
    xy_.clear();
    z_.clear();
    groups_.clear();
    group_ = nullptr;
  }

 private:
  static constexpr double kStepsPerMm = 1 << 21;
  static constexpr double kStep = 1.0 / kStepsPerMm;
  struct XySteps {
    int32_t x, y;
  };
  struct Group {
    Axes base;
    uint32_t z_steps;  // the group's 64 Z steps in z_, kNone while all are 0
  };

  void start_group(const Axes& p) {
    group_ = &groups_.push_back(Group{p, kNone});
    xy_.push_back(XySteps{});
  }

  Blocks<XySteps> xy_;
  Blocks<int32_t> z_;
  Blocks<Group> groups_;
  Group* group_ = nullptr;  // the last one
};

// Capsules first .. first + count - 1 filed in one cell, all of one radius
// (its slot in the radius table). A cell holds its newest run itself; older
// runs are chained from it, newest first. An empty cell has count 0.
struct Run {
  uint32_t first;
  uint32_t count_and_slot;  // count in the low 24 bits, radius slot above
  uint32_t next;

  uint32_t count() const { return count_and_slot & 0xFFFFFF; }
  uint32_t slot() const { return count_and_slot >> 24; }
};
constexpr Run kEmptyCell{0, 0, kNone};
constexpr uint32_t kMaxRunCount = 0xFFFFFF;
constexpr size_t kMaxRadii = 256;

// Cells are allocated by square tiles of 16 x 16, so that the cells a run
// of cuts touches lie together in memory and one tile lookup serves them.
constexpr int kTileShift = 4;
constexpr int64_t kTileMask = (int64_t{1} << kTileShift) - 1;
constexpr size_t kTileCells = size_t{1} << (2 * kTileShift);

struct Tile {
  Run cells[kTileCells];
};

struct TileSlot {
  int64_t ti;
  int64_t tj;
  uint32_t level;  // kNone: free slot
  uint32_t tile;
};

uint64_t mix(int64_t i, int64_t j, uint32_t level) {
  uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  h ^= (static_cast<uint64_t>(j) + level * 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

// The last tile looked up, so that neighbouring cells skip the hash.
template <class Cell>
struct TileCache {
  int64_t ti = 0;
  int64_t tj = 0;
  uint32_t level = kNone;
  Cell* cells = nullptr;  // null: the tile does not exist
};

template <class Cell>
bool cache_holds(const TileCache<Cell>& cache, uint32_t level, int64_t ti, int64_t tj) {
  return cache.level == level && cache.ti == ti && cache.tj == tj;
}

size_t cell_in_tile(int64_t i, int64_t j) {
  return static_cast<size_t>(((i & kTileMask) << kTileShift) | (j & kTileMask));
}

// Whether the capsule from a to b removed the material at p.
bool covers(const Axes& a, const Axes& b, double radius_sq, const Axes& p) {
  const double dx = b[0] - a[0];
  const double dy = b[1] - a[1];
  const double dd = dx * dx + dy * dy;
  double t = 0.0;
  double floor = 0.0;
  if (dd <= 1e-12) {
    floor = std::min(a[2], b[2]);
  } else {
    t = std::clamp(((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / dd, 0.0, 1.0);
    floor = a[2] + t * (b[2] - a[2]);
  }
  const double nx = a[0] + t * dx - p[0];
  const double ny = a[1] + t * dy - p[1];
  return nx * nx + ny * ny <= radius_sq && p[2] + kTopTolerance >= floor;
}

Axes lerp(const Axes& a, const Axes& b, double f) {
  return {a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1]), a[2] + f * (b[2] - a[2])};
}

}  // namespace

struct ClearedMaterial::Index {
  Index() : points(arena), cells(arena), runs(arena) {}
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  Arena arena;  // first: the stores below hold its slices
  PointStore points;
  std::optional<Axes> last_point;  // exact, to tell whether a cut goes on
  size_t capsules = 0;
  Blocks<Tile> cells;
  Blocks<Run> runs;  // older runs of the cells
  std::vector<TileSlot> tiles;
  size_t tile_count = 0;
  uint32_t levels_used = 0;                             // bit k: level k has cells
  std::vector<std::pair<uint32_t, uint32_t>> oversize;  // capsules too wide for any level, with their slot
  std::vector<double> radii;
  std::vector<double> radii_sq;
  uint32_t last_radius = kNone;
  // The tiles last filed in, by the parity of their coordinates: a cut that
  // runs along a tile's edge goes back and forth between neighbours.
  std::array<TileCache<Run>, 4> filing;
  bool full = false;

  size_t bytes() const {
    return arena.bytes() + points.bytes() + cells.bytes() + runs.bytes() + tiles.capacity() * sizeof(TileSlot) +
           oversize.capacity() * sizeof(oversize[0]);
  }

  // The cells of the tile, or null when it does not exist.
  const Run* find_tile(uint32_t level, int64_t ti, int64_t tj) const {
    if (tiles.empty()) return nullptr;
    const size_t mask = tiles.size() - 1;
    for (size_t k = mix(ti, tj, level) & mask;; k = (k + 1) & mask) {
      const TileSlot& slot = tiles[k];
      if (slot.level == level && slot.ti == ti && slot.tj == tj) return cells[slot.tile].cells;
      if (slot.level == kNone) return nullptr;
    }
  }

  // The cells of the tile, made empty when it does not exist.
  Run* add_tile(uint32_t level, int64_t ti, int64_t tj) {
    if ((tile_count + 1) * 2 > tiles.size()) grow();
    const size_t mask = tiles.size() - 1;
    for (size_t k = mix(ti, tj, level) & mask;; k = (k + 1) & mask) {
      TileSlot& slot = tiles[k];
      if (slot.level == level && slot.ti == ti && slot.tj == tj) return cells[slot.tile].cells;
      if (slot.level != kNone) continue;
      slot = TileSlot{ti, tj, level, static_cast<uint32_t>(cells.size())};
      Tile& tile = cells.push_back(Tile{});
      std::fill(std::begin(tile.cells), std::end(tile.cells), kEmptyCell);
      ++tile_count;
      levels_used |= 1u << level;
      return tile.cells;
    }
  }

  void grow() {
    std::vector<TileSlot> old = std::move(tiles);
    tiles.assign(old.empty() ? 256 : old.size() * 2, TileSlot{0, 0, kNone, kNone});
    const size_t mask = tiles.size() - 1;
    for (const TileSlot& slot : old) {
      if (slot.level == kNone) continue;
      size_t k = mix(slot.ti, slot.tj, slot.level) & mask;
      while (tiles[k].level != kNone) k = (k + 1) & mask;
      tiles[k] = slot;
    }
  }

  std::optional<uint32_t> radius_slot(double radius) {
    if (last_radius < radii.size() && radii[last_radius] == radius) return last_radius;
    auto it = std::find(radii.begin(), radii.end(), radius);
    if (it == radii.end()) {
      if (radii.size() == kMaxRadii) return std::nullopt;
      radii.push_back(radius);
      radii_sq.push_back(radius * radius);
      it = radii.end() - 1;
    }
    last_radius = static_cast<uint32_t>(it - radii.begin());
    return last_radius;
  }

  // Stores the capsule's points; gives the capsule's name, or none.
  std::optional<uint32_t> store(const Axes& a, const Axes& b) {
    if (points.size() >= kNone - 2 * PointStore::kGroup) return std::nullopt;
    const bool goes_on = last_point == a && points.size() > 0;
    if (!goes_on || !points.try_append(b)) {
      if (!points.try_append(a) || !points.try_append(b)) {
        points.append_base(a);
        if (!points.try_append(b)) return std::nullopt;
      }
    }
    last_point = b;
    return static_cast<uint32_t>(points.size() - 1);
  }

  // Room in every store for one more capsule: its points, up to 4 new
  // tiles, and up to 17 x 17 cells whose run moves to the older runs.
  bool reserve_capsule() { return points.reserve() && cells.reserve(4) && runs.reserve(17 * 17); }

  void add_capsule(const Axes& a, const Axes& b, double radius) {
    if (full || ((capsules & 0xFFF) == 0 && bytes() > kMemoryBudget) || !reserve_capsule()) {
      full = true;
      return;
    }
    // A 257th distinct radius, or a piece over a metre high, is not
    // recorded: the material it removed counts as still there.
    const auto slot =
        last_radius < radii.size() && radii[last_radius] == radius ? std::optional(last_radius) : radius_slot(radius);
    const auto id = slot ? store(a, b) : std::nullopt;
    if (!id) return;
    ++capsules;

    const double low_x = std::min(a[0], b[0]) - radius;
    const double high_x = std::max(a[0], b[0]) + radius;
    const double low_y = std::min(a[1], b[1]) - radius;
    const double high_y = std::max(a[1], b[1]) + radius;
    const double width = std::max(high_x - low_x, high_y - low_y);
    int level = 0;
    if (!(width <= kMaxCellSpan * kCellSize)) {
      while (level < kLevels && !(width / cell_size(level) <= kMaxCellSpan)) ++level;
    }
    if (level == kLevels) {
      oversize.emplace_back(*id, *slot);
      return;
    }
    const double inverse = level == 0 ? 1.0 / kCellSize : inverse_cell_size(level);
    const int64_t i0 = cell_coordinate(low_x * inverse);
    const int64_t i1 = cell_coordinate(high_x * inverse);
    const int64_t j0 = cell_coordinate(low_y * inverse);
    const int64_t j1 = cell_coordinate(high_y * inverse);
    const auto lvl = static_cast<uint32_t>(level);
    for (int64_t i = i0;; ++i) {
      for (int64_t j = j0;; ++j) {
        const int64_t ti = i >> kTileShift;
        const int64_t tj = j >> kTileShift;
        TileCache<Run>& tile = filing[((ti & 1) << 1) | (tj & 1)];
        if (!cache_holds(tile, lvl, ti, tj)) tile = TileCache<Run>{ti, tj, lvl, add_tile(lvl, ti, tj)};
        file(tile.cells[cell_in_tile(i, j)], *id, *slot);
        if (j >= j1) break;
      }
      if (i >= i1) break;
    }
  }

  void file(Run& cell, uint32_t id, uint32_t slot) {
    if (cell.count() != 0) {
      if (cell.first + cell.count() == id && cell.slot() == slot && cell.count() < kMaxRunCount) {
        ++cell.count_and_slot;
        return;
      }
      runs.push_back(cell);
      cell.next = static_cast<uint32_t>(runs.size() - 1);
    }
    cell.first = id;
    cell.count_and_slot = (slot << 24) | 1u;
  }

  bool capsule_covers(uint32_t id, double radius_sq, const Axes& p) const {
    return covers(points.at(id - 1), points.at(id), radius_sq, p);
  }

  // The capsules of a run, newest first (the latest pass, usually the
  // deepest, covers most often).
  bool run_covers(const Run& run, const Axes& p, uint32_t& hint, uint32_t& hint_slot) const {
    const double radius_sq = radii_sq[run.slot()];
    for (uint32_t id = run.first + run.count(); id-- > run.first;) {
      if (capsule_covers(id, radius_sq, p)) {
        hint = id;
        hint_slot = run.slot();
        return true;
      }
    }
    return false;
  }

  // Whether some capsule removed the material at p. The cursor remembers a
  // capsule that covered a nearby point, tried first, and the last tile.
  struct Cursor {
    uint32_t hint = kNone;
    uint32_t hint_slot = 0;
    TileCache<const Run> tile;
  };
  bool removed(const Axes& p, Cursor& cursor) const {
    if (cursor.hint != kNone && capsule_covers(cursor.hint, radii_sq[cursor.hint_slot], p)) return true;
    for (const auto& [id, slot] : oversize) {
      if (capsule_covers(id, radii_sq[slot], p)) {
        cursor.hint = id;
        cursor.hint_slot = slot;
        return true;
      }
    }
    for (uint32_t level = 0, used = levels_used; used != 0; ++level, used >>= 1) {
      if ((used & 1u) == 0) continue;
      const double inverse = inverse_cell_size(static_cast<int>(level));
      const int64_t i = cell_coordinate(p[0] * inverse);
      const int64_t j = cell_coordinate(p[1] * inverse);
      const int64_t ti = i >> kTileShift;
      const int64_t tj = j >> kTileShift;
      if (!cache_holds(cursor.tile, level, ti, tj)) {
        cursor.tile = TileCache<const Run>{ti, tj, level, find_tile(level, ti, tj)};
      }
      if (cursor.tile.cells == nullptr) continue;
      const Run& cell = cursor.tile.cells[cell_in_tile(i, j)];
      if (cell.count() == 0) continue;
      if (run_covers(cell, p, cursor.hint, cursor.hint_slot)) return true;
      for (uint32_t r = cell.next; r != kNone; r = runs[r].next) {
        if (run_covers(runs[r], p, cursor.hint, cursor.hint_slot)) return true;
      }
    }
    return false;
  }

  std::vector<Capsule> all_capsules() const {
    // A capsule is filed in at least one run (or with the oversize ones),
    // of its radius.
    std::vector<std::optional<double>> radius(points.size());
    const auto note = [&](const Run& run) {
      for (uint32_t id = run.first; id < run.first + run.count(); ++id) radius[id] = radii[run.slot()];
    };
    for (size_t t = 0; t < cells.size(); ++t) {
      for (const Run& cell : cells[t].cells) {
        if (cell.count() != 0) note(cell);
      }
    }
    for (size_t r = 0; r < runs.size(); ++r) note(runs[r]);
    for (const auto& [id, slot] : oversize) radius[id] = radii[slot];
    std::vector<Capsule> out;
    for (size_t k = 1; k < points.size(); ++k) {
      if (radius[k]) out.push_back(Capsule{points.at(k - 1), points.at(k), *radius[k]});
    }
    return out;
  }

  void clear() {
    points.clear();
    last_point.reset();
    capsules = 0;
    cells.clear();
    runs.clear();
    tiles.clear();
    tiles.shrink_to_fit();
    tile_count = 0;
    filing.fill(TileCache<Run>{});
    levels_used = 0;
    oversize.clear();
    arena.release();
    full = false;
  }
};

ClearedMaterial::ClearedMaterial() : index_(std::make_unique<Index>()) {}
ClearedMaterial::~ClearedMaterial() = default;
ClearedMaterial::ClearedMaterial(ClearedMaterial&&) noexcept = default;
ClearedMaterial& ClearedMaterial::operator=(ClearedMaterial&&) noexcept = default;

ClearedMaterial tool_diameters(std::span<const ToolDiameter> tools) {
  ClearedMaterial record;
  for (const ToolDiameter& tool : tools) {
    if (!std::isfinite(tool.diameter) || tool.diameter <= 0.0) continue;
    auto [it, added] = record.tool_table_.emplace(tool.number, tool.diameter);
    if (!added) it->second = std::min(it->second, tool.diameter);
  }
  if (record.tool_table_.empty()) return record;
  record.smallest_diameter_ = std::numeric_limits<double>::infinity();
  for (const auto& [number, diameter] : record.tool_table_) {
    record.smallest_diameter_ = std::min(record.smallest_diameter_, diameter);
  }
  auto first = record.tool_table_.find(tools.front().number);
  if (first != record.tool_table_.end()) record.current_radius_ = first->second / 2.0;
  return record;
}

void ClearedMaterial::select_tool(double value) {
  tool_named_ = true;
  current_radius_.reset();
  if (!(value >= 0.0 && value <= 4294967295.0) || value != std::floor(value)) return;
  auto it = tool_table_.find(static_cast<uint32_t>(value));
  if (it != tool_table_.end()) current_radius_ = it->second / 2.0;
}

void ClearedMaterial::stop_without_named_tool() {
  if (tool_named_ || !current_radius_ || tool_table_.empty()) return;
  current_radius_ = std::min(*current_radius_, smallest_diameter_ / 2.0);
}

void ClearedMaterial::set_origin(const std::optional<Axes>& origin) {
  if (origin == origin_) return;
  clear_cuts();
  origin_ = origin;
}

void ClearedMaterial::clear_cuts() { index_->clear(); }

void ClearedMaterial::add_cut(std::span<const Axes> points, double stock_top) {
  tool_named_ = false;
  if (points.size() < 2 || !current_radius_ || !std::isfinite(*current_radius_) || *current_radius_ <= 0.0) {
    return;
  }
  const double radius = kRemovedShare * *current_radius_;
  for (size_t k = 0; k + 1 < points.size(); ++k) {
    const Axes& a = points[k];
    const Axes& b = points[k + 1];
    if (!(std::min(a[2], b[2]) < stock_top - kTopTolerance)) continue;
    if (!std::all_of(a.begin(), a.end(), [](double v) { return std::isfinite(v); }) ||
        !std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); })) {
      continue;
    }
    const double dx = b[0] - a[0];
    const double dy = b[1] - a[1];
    if (dx * dx + dy * dy <= 4.0) {  // one piece, the usual case: no square root
      index_->add_capsule(a, b, radius);
      continue;
    }
    const double length = std::sqrt(dx * dx + dy * dy);
    if (!(length <= kLongestMove)) continue;
    const auto n = static_cast<uint64_t>(std::ceil(length / 2.0));
    const double pieces = static_cast<double>(n);
    for (uint64_t piece = 0; piece < n; ++piece) {
      index_->add_capsule(lerp(a, b, static_cast<double>(piece) / pieces),
                          lerp(a, b, static_cast<double>(piece + 1) / pieces), radius);
    }
  }
}

bool ClearedMaterial::point_in_stock(const Axes& start, const Axes& end, uint64_t i, uint64_t n,
                                     double stock_top) const {
  const double f = n == 0 ? 0.0 : static_cast<double>(i) / static_cast<double>(n);
  const Axes p = lerp(start, end, f);
  if (p[2] >= stock_top - kTopTolerance) return false;
  Index::Cursor cursor;
  return !index_->removed(p, cursor);
}

bool ClearedMaterial::path_is_clear(const Axes& start, const Axes& end, double stock_top) const {
  const double dx = end[0] - start[0];
  const double dy = end[1] - start[1];
  const double length = std::sqrt(dx * dx + dy * dy);
  if (!(length <= kLongestMove)) return false;
  const uint64_t n = std::clamp<uint64_t>(static_cast<uint64_t>(std::ceil(2.0 * length)), 1, kMaxSamples);
  const double samples = static_cast<double>(n);
  Index::Cursor cursor;
  for (uint64_t i = 0; i <= n; ++i) {
    const Axes p = lerp(start, end, static_cast<double>(i) / samples);
    if (p[2] >= stock_top - kTopTolerance) continue;
    if (!index_->removed(p, cursor)) return false;
  }
  return true;
}

size_t ClearedMaterial::capsule_count() const { return index_->capsules; }

std::vector<Capsule> ClearedMaterial::capsules() const { return index_->all_capsules(); }

size_t ClearedMaterial::memory_bytes() const { return index_->bytes(); }

bool rapid_hits_stock(const TrackedPosition& start, const TrackedPosition& end, const ClearedMaterial& material,
                      double stock_top) {
  const auto a = start.point();
  const auto b = end.point();
  if (!a || !b || !material.tool_table_known()) return true;
  return !material.path_is_clear(*a, *b, stock_top);
}

std::vector<Axes> arc_points(const Axes& start, const Axes& end, int first_axis, int second_axis, double centre_first,
                             double centre_second, bool clockwise) {
  const int third_axis = 3 - first_axis - second_axis;
  const double s0 = start[first_axis] - centre_first;
  const double s1 = start[second_axis] - centre_second;
  const double radius = std::hypot(s0, s1);
  const double start_angle = std::atan2(s1, s0);
  const double end_angle = std::atan2(end[second_axis] - centre_second, end[first_axis] - centre_first);
  const double chord = std::hypot(end[first_axis] - start[first_axis], end[second_axis] - start[second_axis]);
  constexpr double kTurn = 2.0 * std::numbers::pi;
  double sweep = clockwise ? start_angle - end_angle : end_angle - start_angle;
  if (sweep <= 1e-12) sweep += kTurn;
  if (chord < 1e-9) sweep = kTurn;
  if (!(radius > 1e-9) || !std::isfinite(radius) || !std::isfinite(sweep)) return {start, end};

  // Chords that stray at most 0.05 mm from the arc.
  const double step = 2.0 * std::acos(std::clamp(1.0 - 0.05 / radius, -1.0, 1.0));
  const double count_real = std::clamp(std::ceil(sweep / std::max(step, 1e-6)), 1.0, 4096.0);
  const auto count = static_cast<int>(count_real);
  std::vector<Axes> points;
  points.reserve(static_cast<size_t>(count) + 1);
  points.push_back(start);
  const double signed_sweep = clockwise ? -sweep : sweep;
  for (int k = 1; k < count; ++k) {
    const double f = static_cast<double>(k) / count_real;
    const double angle = start_angle + f * signed_sweep;
    Axes p{};
    p[first_axis] = centre_first + radius * std::cos(angle);
    p[second_axis] = centre_second + radius * std::sin(angle);
    p[third_axis] = start[third_axis] + f * (end[third_axis] - start[third_axis]);
    points.push_back(p);
  }
  points.push_back(end);
  return points;
}

}  // namespace vemro::preflight
