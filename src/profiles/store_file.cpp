#include "profiles/store_file.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "json/value.hpp"
#include "profiles/profile_reader.hpp"

namespace vemro::profiles {
namespace {

constexpr std::string_view kFormat = "vemro-machines";

// The store is read in two passes, as the format nests it: the format's own
// keys first, then the profiles and the rest, so that an error in the
// version is reported before one in a profile.
struct Header {
  std::string format;
  std::uint32_t format_version = 0;
};

const json::Record<Header>& header_record() {
  static const json::Record<Header> record("StoreFile", json::required("format", &Header::format),
                                           json::required("format_version", &Header::format_version));
  return record;
}

const json::Record<DeviceStore>& device_store_record() {
  static const json::Record<DeviceStore> record(
      "DeviceStore", json::required("devices", &DeviceStore::devices, store_profile_record()),
      json::field("active", &DeviceStore::active), json::field("excluded_ports", &DeviceStore::excluded_ports));
  return record;
}

// Whether the tree claims to be a store of this format, whatever its version.
bool is_store(const json::Value& root) {
  if (!root.is_object() || root.empty()) return false;
  auto format = root.find("format");
  return format != root.end() && format->is_string() && format->get_ref<const std::string&>() == kFormat;
}

// A version this reader cannot know about: a well-formed one above 1.
std::optional<std::uint32_t> newer_version(const json::Value& root) {
  auto version = root.find("format_version");
  if (version == root.end() || !version->is_number_unsigned()) return std::nullopt;
  const auto number = version->get<std::uint64_t>();
  if (number <= 1 || number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// Gives every profile an id of its own: an empty or already used id becomes
// the first free "machine-N".
void repair_ids(std::vector<DeviceProfile>& devices) {
  std::unordered_set<std::string> taken;
  // Only ever grows, so a repair never scans the numbers already handed out.
  std::uint64_t n = 1;
  for (DeviceProfile& profile : devices) {
    if (!profile.id.empty() && !taken.contains(profile.id)) {
      taken.insert(profile.id);
      continue;
    }
    while (taken.contains(fmt::format("machine-{}", n))) ++n;
    profile.id = fmt::format("machine-{}", n);
    taken.insert(profile.id);
  }
}

// Makes `active` name a profile of the store whenever the store has one.
void repair_active(DeviceStore& store) {
  if (store.devices.empty()) {
    store.active.reset();
    return;
  }
  if (!store.active_profile()) store.active = store.devices.front().id;
}

}  // namespace

std::expected<StoreFile, StoreError> StoreFile::parse(std::string_view text) {
  // Read as a tree: a key repeated in the text keeps its last value.
  auto tree = json::parse_value(text);
  if (!tree) return std::unexpected(StoreError::not_a_store());
  return from_value(*tree);
}

std::expected<StoreFile, StoreError> StoreFile::from_value(const json::Value& tree) {
  if (!is_store(tree)) return std::unexpected(StoreError::not_a_store());
  if (auto version = newer_version(tree)) {
    return std::unexpected(StoreError::too_new(*version));
  }
  auto header = json::read_value(tree, header_record());
  if (!header) return std::unexpected(StoreError::message(header.error().text()));
  auto store = json::read_value(tree, device_store_record());
  if (!store) return std::unexpected(StoreError::message(store.error().text()));

  StoreFile file{
      .format = std::move(header->format), .format_version = header->format_version, .store = std::move(*store)};
  repair_ids(file.store.devices);
  repair_active(file.store);
  return file;
}

}  // namespace vemro::profiles
