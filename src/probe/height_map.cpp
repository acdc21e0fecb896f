/*
 * Turns heights measured in probing order into a map stored row by row, checks it and writes it as
 * JSON. from_contacts refuses an incomplete run and passes its result through validate before
 * returning it. to_value makes no such check.
 */
#include "probe/height_map.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "i18n/text.hpp"
#include "json/value.hpp"

namespace vemro::leveling {

namespace {

bool finite(double value) { return std::isfinite(value); }

template <class Range>
json::Value numbers(const Range& values) {
  json::Value list = json::Value::array();
  for (const auto& value : values) {
    // `value` is a reference to const, which is_floating_point_v would not accept as a
    // floating-point type; decay_t strips that. Integers skip the finite test and stay integers.
    if constexpr (std::is_floating_point_v<std::decay_t<decltype(value)>>) {
      list.push_back(finite(value) ? json::Value(value) : json::Value(nullptr));
    } else {
      list.push_back(value);
    }
  }
  return list;
}

}  // namespace

std::expected<HeightMap, std::string> HeightMap::from_contacts(
    const GridPlan& plan, std::span<const double> heights, const std::optional<std::array<double, 3>>& work_offset) {
  if (heights.size() != plan.size()) {
    return std::unexpected(i18n::format("Palpage incomplet : {} point(s) sur {}.",
                                        "Incomplete probing: {} of {} point(s).", heights.size(), plan.size()));
  }
  HeightMap map;
  map.origin = plan.spec.origin;
  map.size = plan.spec.size;
  map.points = plan.spec.points;
  map.wco = work_offset;
  map.z.resize(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto [ix, iy] = plan.order[i];
    // Undoes the back-and-forth order: with 3 points per row, the fourth height was taken at (2,1)
    // and goes to z[5].
    map.z[static_cast<std::size_t>(map.points[0]) * iy + ix] = heights[i];
  }
  if (auto refusal = map.validate()) return std::unexpected(std::move(*refusal));
  return map;
}

std::optional<std::string> HeightMap::validate() const {
  const auto [nx, ny] = points;
  const auto count_ok = [](std::uint32_t n) { return n >= 2 && n <= kMaxPointsPerAxis; };
  // The length of z must match the counts exactly, so that nx * iy + ix stays inside it for every
  // point. A missing wco is accepted.
  const bool sound = version == 1 && count_ok(nx) && count_ok(ny) && z.size() == static_cast<std::size_t>(nx) * ny &&
                     finite(size[0]) && size[0] > 0 && finite(size[1]) && size[1] > 0 && finite(origin[0]) &&
                     finite(origin[1]) && std::all_of(z.begin(), z.end(), finite) &&
                     (!wco || std::all_of(wco->begin(), wco->end(), finite));
  if (sound) return std::nullopt;
  return i18n::text_string("Carte de hauteurs illisible ou incohérente.", "Unreadable or inconsistent height map.");
}

nlohmann::json to_value(const HeightMap& map) {
  json::Value value = json::Value::object();
  value["version"] = map.version;
  value["origin"] = numbers(map.origin);
  value["size"] = numbers(map.size);
  value["points"] = numbers(map.points);
  value["z"] = numbers(map.z);
  if (map.wco) value["wco"] = numbers(*map.wco);
  return value;
}

}  // namespace vemro::leveling
