#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "profiles/device_profile.hpp"

// A store file: several machine profiles in one JSON document, with the id
// of the active one. The hub reads such files, it never writes them.
namespace vemro::profiles {

struct StoreError {
  enum class Reason : std::uint8_t {
    not_a_store,  // not JSON, or not a "vemro-machines" document
    too_new,      // written by a later version of the format
    message,      // a store of a known version whose reading failed
  };
  Reason reason = Reason::not_a_store;
  std::uint32_t version = 0;  // for too_new
  std::string text;           // for message: the JSON reader's error

  static StoreError not_a_store() { return {Reason::not_a_store, 0, {}}; }
  static StoreError too_new(std::uint32_t version) { return {Reason::too_new, version, {}}; }
  static StoreError message(std::string text) { return {Reason::message, 0, std::move(text)}; }

  bool operator==(const StoreError&) const = default;
};

struct StoreFile {
  std::string format;
  std::uint32_t format_version = 0;
  DeviceStore store;

  // Reads a store file. Empty and repeated profile ids are replaced by
  // "machine-N"; an `active` that names no profile becomes the first
  // profile's id (none when there is no profile).
  static std::expected<StoreFile, StoreError> parse(std::string_view text);
  // The same from a parsed value tree.
  static std::expected<StoreFile, StoreError> from_value(const nlohmann::json& tree);

  bool operator==(const StoreFile&) const = default;
};

}  // namespace vemro::profiles
