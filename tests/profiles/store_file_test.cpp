/*
 * Checks how a machine store is read from JSON text and what is mended on the way. Parsing settles
 * whether the text is a store of this format, then whether its version can be read, and then
 * whether the profiles can; the first of these to fail decides the error. In a store that passes,
 * empty or repeated ids are replaced and an active profile is settled in terms of the new ids. The
 * store_with helper builds the text around a list of ids, so that a case states only the ids and
 * extra keys it is about.
 */
#include "profiles/store_file.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vemro::profiles {
namespace {

using Reason = StoreError::Reason;

// A store holding one profile per id (null: the profile has no "id" key),
// with `rest` spliced in after "devices".
std::string store_with(const std::vector<const char*>& ids, std::string_view rest = "") {
  std::string devices;
  for (const char* id : ids) {
    if (!devices.empty()) devices += ", ";
    // The doubled braces are fmt's escape for single ones. A null id gives a bare {}, which keeps
    // a missing key apart from an empty id.
    devices += id ? fmt::format(R"({{"id": "{}"}})", id) : "{}";
  }
  // rest lands right after the closing bracket of devices, so unless it is empty it has to begin
  // with a comma to keep the JSON valid.
  return fmt::format(R"({{"format": "vemro-machines", "format_version": 1, "devices": [{}]{}}})", devices, rest);
}

std::vector<std::string> ids_of(const StoreFile& file) {
  std::vector<std::string> ids;
  for (const auto& profile : file.store.devices) ids.push_back(profile.id);
  return ids;
}

TEST(StoreFile, RefusesWhatIsNotAStoreOfThisFormat) {
  // The format name must match exactly, case included. A missing or non-text format gets the same
  // refusal as text that is not JSON.
  const std::string_view kNotStores[] = {
      "not json",
      "[]",
      "{}",
      R"({"devices": []})",
      R"({"format": "Vemro-machines", "format_version": 1, "devices": []})",
      R"({"format": 1, "format_version": 1, "devices": []})",
      R"({"format": "vemro-machines2", "format_version": 1, "devices": []})",
      R"({"format": "vemro-machines", "devices": [])",  // unterminated
  };
  for (std::string_view text : kNotStores) {
    auto file = StoreFile::parse(text);
    ASSERT_FALSE(file) << text;
    EXPECT_EQ(file.error().reason, Reason::not_a_store) << text;
  }
}

TEST(StoreFile, VersionsAndReadingErrors) {
  struct Case {
    std::string_view version;  // the value of "format_version", or empty for none
    StoreError expected;
  };
  // 4294967295 still fits u32 and is reported as too new; one more no longer fits and becomes a
  // reading error, as do fractions, negatives and quoted numbers.
  const Case kCases[] = {
      {"2", StoreError::too_new(2)},
      {"4294967295", StoreError::too_new(4294967295u)},
      {"4294967296", StoreError::message("invalid value: integer `4294967296`, expected u32")},
      {"1.5", StoreError::message("invalid type: floating point `1.5`, expected u32")},
      {"-1", StoreError::message("invalid value: integer `-1`, expected u32")},
      {"\"1\"", StoreError::message("invalid type: string \"1\", expected u32")},
      {"", StoreError::message("missing field `format_version`")},
  };
  for (const auto& c : kCases) {
    std::string text =
        c.version.empty()
            ? std::string(R"({"format": "vemro-machines", "devices": []})")
            : fmt::format(R"({{"format": "vemro-machines", "format_version": {}, "devices": []}})", c.version);
    auto file = StoreFile::parse(text);
    ASSERT_FALSE(file) << text;
    EXPECT_EQ(file.error(), c.expected) << text;
  }

  auto no_devices = StoreFile::parse(R"({"format": "vemro-machines", "format_version": 1})");
  ASSERT_FALSE(no_devices);
  EXPECT_EQ(no_devices.error(), StoreError::message("missing field `devices`"));

  // One bad profile refuses the whole store; a bad version is reported first.
  auto bad_profile = StoreFile::parse(store_with({"a"}, R"(, "devices": [{}, {"jog_enabled": 1}])"));
  // The text holds devices twice: the good list from store_with, then this one with a bad second
  // profile.
  ASSERT_FALSE(bad_profile);
  EXPECT_EQ(bad_profile.error().reason, Reason::message);
  EXPECT_NE(bad_profile.error().text.find("a boolean"), std::string::npos) << bad_profile.error().text;
  auto both =
      StoreFile::parse(R"({"format": "vemro-machines", "format_version": -1, "devices": [{"jog_enabled": 1}]})");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text, "invalid value: integer `-1`, expected u32");

  // Version 0 is accepted as well and is kept as read, not raised to 1.
  for (std::string_view version : {"0", "1"}) {
    auto file = StoreFile::parse(
        fmt::format(R"({{"format": "vemro-machines", "format_version": {}, "devices": []}})", version));
    ASSERT_TRUE(file) << version;
    EXPECT_EQ(file->format, "vemro-machines");
    EXPECT_EQ(file->format_version, version == "1" ? 1u : 0u);
  }
}

TEST(StoreFile, RepairsEmptyAndRepeatedIds) {
  struct Case {
    std::vector<const char*> ids;
    std::vector<std::string> expected;
  };
  // Ids are settled in list order, each against those before it. With an empty id followed by
  // machine-1, the empty one takes machine-1 first, so the given machine-1 is a repeat and becomes
  // machine-2. Case counts: b and B are different ids.
  const Case kCases[] = {
      {{"", "a", "a"}, {"machine-1", "a", "machine-2"}},
      {{"machine-1", "", ""}, {"machine-1", "machine-2", "machine-3"}},
      {{"", "machine-1"}, {"machine-1", "machine-2"}},
      {{"", "", "machine-2"}, {"machine-1", "machine-2", "machine-3"}},  // a later given id loses
      {{nullptr, "a"}, {"machine-1", "a"}},
      {{"b", "B", "b"}, {"b", "B", "machine-1"}},
  };
  for (const auto& c : kCases) {
    auto file = StoreFile::parse(store_with(c.ids));
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(ids_of(*file), c.expected);
  }
}

TEST(StoreFile, ChoosesTheActiveProfile) {
  struct Case {
    std::string rest;
    std::vector<const char*> ids;
    std::optional<std::string> active;
  };
  // An active id that is absent, null or matches no profile falls back to the first profile, and
  // an empty device list leaves none. An empty active id ends up as the first profile's new id,
  // machine-1.
  const Case kCases[] = {
      {R"(, "active": "b")", {"a", "b"}, "b"},
      {"", {"a", "b"}, "a"},
      {R"(, "active": null)", {"a", "b"}, "a"},
      {R"(, "active": "c")", {"a", "b"}, "a"},
      {R"(, "active": "B")", {"a", "b"}, "a"},
      {R"(, "active": "")", {"", "b"}, "machine-1"},
      {R"(, "active": "machine-1")", {"", "b"}, "machine-1"},
      {R"(, "active": "a")", {}, std::nullopt},
      {R"(, "active": "a", "active": "b")", {"a", "b"}, "b"},  // the last one counts
  };
  for (const auto& c : kCases) {
    auto file = StoreFile::parse(store_with(c.ids, c.rest));
    ASSERT_TRUE(file) << c.rest << ": " << file.error().text;
    EXPECT_EQ(file->store.active, c.active) << c.rest;
  }
}

TEST(StoreFile, KeepsPortsIgnoresOtherKeysAndTakesLastRepeatedKeys) {
  auto file = StoreFile::parse(R"({
    "format": "vemro-machines", "format_version": 1,
    "comment": {"anything": [1, 2]},
    "excluded_ports": ["/dev/ttyS0", "COM3"],
    "devices": [{"id": "a", "name": "first", "name": "second", "firmware": "marlin"}]
  })");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->store.excluded_ports, (std::vector<std::string>{"/dev/ttyS0", "COM3"}));
  // A wrong count has to stop the test here, since devices[0] below would read past the end of an
  // empty list.
  ASSERT_EQ(file->store.devices.size(), 1u);
  const DeviceProfile& profile = file->store.devices[0];
  EXPECT_EQ(profile.name, "second");
  EXPECT_EQ(profile.firmware, Firmware::marlin);
  // Absent keys take the GRBL default's values, whatever the firmware.
  EXPECT_EQ(profile.s_max, 10000);
  EXPECT_EQ(file->store.active, "a");

  auto bare = StoreFile::parse(store_with({"a"}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->store.excluded_ports.empty());
}

}  // namespace
}  // namespace vemro::profiles
