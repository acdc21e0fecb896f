#pragma once

#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gcode/axes.hpp"

// Small values of the answers that clients read: a number that is not
// finite becomes null, and so does an optional that is none.
namespace vemro::vue {

inline nlohmann::json number_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

inline nlohmann::json number_or_null(const std::optional<double>& value) {
  return value ? number_or_null(*value) : nlohmann::json(nullptr);
}

template <class T>
nlohmann::json value_or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// [x, y, z], each null when not finite.
inline nlohmann::json position(const machine::Axes& axes) {
  return nlohmann::json::array({number_or_null(axes[0]), number_or_null(axes[1]), number_or_null(axes[2])});
}

inline nlohmann::json position_or_null(const std::optional<machine::Axes>& axes) {
  return axes ? position(*axes) : nlohmann::json(nullptr);
}

}  // namespace vemro::vue
