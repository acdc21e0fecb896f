#include "hub/front_end.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii_case.hpp"
#include "base/control_text.hpp"
#include "platform/file_ops.hpp"

namespace vemro::hub {

namespace {

// The extension of a file name: after its last '.', when that is not its
// first character.
std::string extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return base::to_ascii_lower(name.substr(dot + 1));
}

// Whether the resolved path lies below the resolved folder.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto [in_folder, in_path] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return in_folder == folder.end() && in_path != path.end();
}

}  // namespace

std::optional<FrontEndSource::File> FrontEndFolder::read(std::string_view relative_path) const {
  std::filesystem::path path = folder_;
  std::string_view name;
  std::string_view rest = relative_path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty()) continue;
    if (segment.front() == '.' || base::has_control_character(segment)) return std::nullopt;
    path /= std::string(segment);
    name = segment;
  }
  if (name.empty()) return std::nullopt;
  // Links are followed only to files inside the folder: one planted there
  // must not hand out what lies elsewhere (the state folder's pairing
  // code, say).
  const auto root = platform::resolved_path(folder_);
  const auto target = platform::resolved_path(path);
  if (!root || !target || !is_inside(*target, *root)) return std::nullopt;
  // Only a regular file has a stamp; one that cannot be opened answers as
  // missing, not with a head and no body.
  auto stamp = platform::file_stamp(*target);
  if (!stamp || !platform::read_piece(*target, *stamp, 0, {})) return std::nullopt;
  return File{{*target, *stamp}, extension_of(name)};
}

std::string_view content_type_for(std::string_view extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"woff2", "font/woff2"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace vemro::hub
