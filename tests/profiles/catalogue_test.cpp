/*
 * Checks how the JSON machine catalogue becomes device profiles. parse reads a whole text into
 * entries or gives one error, lookup finds a built-in entry by its id, and to_profile overlays an
 * entry on default settings. Names and notes are picked in the current language, which is global
 * state, so tests that compare them hold a LanguageGuard during the conversion. The built-in text
 * is checked for its list of machines and a few telling rows, while small texts made by
 * catalogue_with cover the reading rules one at a time.
 */
#include "profiles/catalogue.hpp"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "i18n/language.hpp"

namespace vemro::catalogue {
namespace {

using profiles::Connection;
using profiles::DeviceProfile;
using profiles::Firmware;
using profiles::MachineZero;

// Sets the language for a scope. The destructor puts back "fr" and not the language found at
// construction, so an inner guard would leave French in force for the rest of an outer one.
class LanguageGuard {
 public:
  explicit LanguageGuard(std::string_view code) { i18n::set_language(code); }
  ~LanguageGuard() { i18n::set_language("fr"); }
};

// The order counts: the test compares this list with the parsed ids position by position, so a
// machine added to the catalogue must be inserted here at the same place.
constexpr std::string_view kIds[] = {
    "generique-3018",
    "carbide3d-shapeoko-3-standard",
    "carbide3d-shapeoko-3-xl",
    "carbide3d-shapeoko-3-xxl",
    "carbide3d-shapeoko-4-standard",
    "carbide3d-shapeoko-4-xl",
    "carbide3d-shapeoko-4-xxl",
    "carbide3d-shapeoko-5-pro-2x2",
    "carbide3d-shapeoko-5-pro-4x2",
    "carbide3d-shapeoko-5-pro-4x4",
    "carbide3d-shapeoko-hdm",
    "carbide3d-nomad-3",
    "inventables-x-carve-1000",
    "inventables-x-carve-500",
    "inventables-x-carve-pro-4x2",
    "inventables-x-carve-pro-4x4",
    "millright-carve-king-2",
    "millright-m3",
    "millright-mega-v-2-standard",
    "millright-mega-v-2-xl",
    "millright-mega-v-2-xxl",
    "millright-mega-v-2-full-sheet",
    "millright-power-route-plus",
    "millright-power-route-max",
    "foxalien-masuter-pro",
    "foxalien-masuter-3",
    "foxalien-masuter-3s",
    "foxalien-4040-xe",
    "foxalien-xe-pro-4040",
    "foxalien-xe-pro-8040",
    "foxalien-vasto",
    "genmitsu-3018-pro",
    "genmitsu-3018-prover-v2",
    "genmitsu-3020-pro-max-v2",
    "genmitsu-proverxl-4030-v2",
    "genmitsu-4040-pro",
    "genmitsu-4040-reno",
    "genmitsu-4040-pro-max",
    "sienci-longmill-mk1-12x12",
    "sienci-longmill-mk1-12x30",
    "sienci-longmill-mk1-30x30",
    "sienci-longmill-mk1-48x30",
    "sienci-longmill-mk2-12x30",
    "sienci-longmill-mk2-30x30",
    "sienci-longmill-mk2-48x30",
    "sienci-longmill-mk2-5-12x30",
    "sienci-longmill-mk2-5-30x30",
    "sienci-longmill-mk2-5-48x30",
    "sienci-longmill-mk3-30x30",
    "sienci-longmill-mk3-48x30",
    "sienci-altmill-2x4",
    "sienci-altmill-4x4",
    "openbuilds-lead-1010",
    "openbuilds-lead-1515",
    "openbuilds-minimill",
    "openbuilds-c-beam",
    "ooznest-workbee-z1plus-500x500",
    "ooznest-workbee-z1plus-750x750",
    "ooznest-workbee-z1plus-750x1000",
    "ooznest-workbee-z1plus-1000x1000",
    "ooznest-workbee-z1plus-1000x1500",
    "ooznest-workbee-z1plus-1500x1500",
    "snapmaker-2-a150-cnc-50w",
    "snapmaker-2-a250-cnc-50w",
    "snapmaker-2-a250-cnc-200w",
    "snapmaker-2-a350-cnc-50w",
    "snapmaker-2-a350-cnc-200w",
};

TEST(Catalogue, BuiltinTextHoldsThe67MachinesInOrder) {
  auto entries = parse(builtin_text());
  ASSERT_TRUE(entries) << entries.error();
  // These are views into the ids held by entries, which therefore has to outlive this vector.
  std::vector<std::string_view> ids;
  std::map<Firmware, int> firmwares;
  for (const CatalogEntry& entry : *entries) {
    ids.push_back(entry.id);
    ++firmwares[entry.firmware];
    EXPECT_FALSE(entry.sources.empty()) << entry.id;
    EXPECT_LE(entry.sources.size(), 5u) << entry.id;
  }
  EXPECT_EQ(ids, std::vector<std::string_view>(std::begin(kIds), std::end(kIds)));
  // The counts add up to the 67 ids. A machine filed under the wrong firmware would keep its id
  // and pass the comparison above, but it would shift two of these numbers.
  const std::map<Firmware, int> expected = {
      {Firmware::grbl, 45}, {Firmware::grbl_hal, 11}, {Firmware::duet_rrf, 6}, {Firmware::marlin, 5}};
  EXPECT_EQ(firmwares, expected);
}

TEST(Catalogue, LookupIsExactAndSharesOneList) {
  // Sized before the threads start, so that each one writes to its own slot and no reallocation
  // moves a slot under it. The joins come before the first read. Equal pointers show that
  // simultaneous callers share one list and do not each get their own copy.
  std::vector<const CatalogEntry*> found(4);
  std::vector<std::thread> threads;
  for (auto& slot : found) threads.emplace_back([&slot] { slot = lookup("generique-3018"); });
  for (auto& thread : threads) thread.join();
  ASSERT_NE(found[0], nullptr);
  for (auto* entry : found) EXPECT_EQ(entry, found[0]);
  EXPECT_EQ(lookup("snapmaker-2-a350-cnc-200w"), lookup("snapmaker-2-a350-cnc-200w"));

  // Letter case, a space at either end or a mere prefix is enough to miss; lookup neither trims
  // nor folds its argument.
  for (std::string_view id : {"Generique-3018", "generique-3018 ", " generique-3018", "generique", ""}) {
    EXPECT_EQ(lookup(id), nullptr) << id;
  }
}

// The profile a catalogue entry gives, its notes set aside: they are checked
// on their own (the entry's note, a line feed, the sources line).
DeviceProfile profile_of(std::string_view id, std::string_view sources_line) {
  const CatalogEntry* entry = lookup(id);
  if (!entry) {
    // The fatal ASSERT macros need a function that returns void, so the failure is recorded here
    // and an empty profile lets the caller go on to its other rows.
    ADD_FAILURE() << id << " not found";
    return {};
  }
  DeviceProfile profile = entry->to_profile();
  EXPECT_EQ(profile.notes, entry->notes.pick() + "\n" + std::string(sources_line)) << id;
  EXPECT_FALSE(entry->notes.pick().empty()) << id;
  // Cleared so that the rest can be compared in one go with a profile from for_firmware, whose
  // notes are empty.
  profile.notes.clear();
  return profile;
}

TEST(Catalogue, TellingRowsGiveTheirProfilesInBothLanguages) {
  for (bool english : {true, false}) {
    // Must come before the for_firmware calls below: default macros take their names from the
    // language in force at the call, so a base profile built in the other language would differ
    // from the catalogue's.
    LanguageGuard language(english ? "en" : "fr");
    const std::string sources = english ? "Sources: " : "Sources : ";
    SCOPED_TRACE(english ? "English" : "French");

    // Each expected profile starts from the defaults of its firmware and lists only what the entry
    // changes. The comparison covers the whole profile, so a field changed by mistake in
    // to_profile shows up here as well.
    DeviceProfile generic = DeviceProfile::for_firmware(Firmware::grbl);
    generic.name = english ? "Generic 3018 CNC (GRBL 1.1)" : "CNC 3018 générique (GRBL 1.1)";
    generic.work_area = {300, 180, 45};
    EXPECT_EQ(profile_of("generique-3018", sources + "https://github.com/gnea/grbl/wiki/Grbl-v1.1-Configuration"),
              generic);

    DeviceProfile shapeoko = DeviceProfile::for_firmware(Firmware::grbl);
    shapeoko.name = "Carbide 3D Shapeoko 3 Standard";
    shapeoko.work_area = {406.4, 406.4, 50};
    shapeoko.machine_zero = MachineZero::rear_right;
    shapeoko.manual_spindle = true;
    shapeoko.s_max = 30000;
    shapeoko.spindle_rpm_max = 30000;
    EXPECT_EQ(
        profile_of("carbide3d-shapeoko-3-standard", sources + "https://carbide3d.com/ ; https://docs.carbide3d.com/"),
        shapeoko);

    DeviceProfile masuter = DeviceProfile::for_firmware(Firmware::grbl);
    masuter.name = "FoxAlien Masuter 3S";
    masuter.work_area = {400, 400, 95};
    masuter.max_rate = {5000, 5000, 5000};
    masuter.acceleration = {300, 300, 300};
    EXPECT_EQ(profile_of("foxalien-masuter-3s", sources + "https://www.foxalien.com/"), masuter);

    DeviceProfile genmitsu = DeviceProfile::for_firmware(Firmware::grbl);
    genmitsu.name = "Genmitsu 3020-PRO MAX V2";
    genmitsu.work_area = {300, 205, 78};
    genmitsu.s_max = 10000;
    genmitsu.spindle_rpm_max = 10000;
    genmitsu.max_rate = {2000, 2000, 600};
    // Still a plate for Z alone: compared with the default probe only the offset differs, 12.35
    // instead of 20. The next two lines restate default values.
    genmitsu.probe.offset = {0, 0, 12.35};
    genmitsu.probe.search = {0, 0, 25};
    genmitsu.probe.xy_depth = 0;
    EXPECT_EQ(profile_of("genmitsu-3020-pro-max-v2", sources + "https://www.sainsmart.com/"), genmitsu);

    DeviceProfile longmill = DeviceProfile::for_firmware(Firmware::grbl);
    longmill.name = "Sienci Labs LongMill MK2 30x30";
    longmill.work_area = {810, 855, 120};
    longmill.machine_zero = MachineZero::front_left;
    longmill.manual_spindle = true;
    longmill.s_max = 30000;
    longmill.spindle_rpm_max = 30000;
    longmill.max_rate = {4000, 4000, 3000};
    longmill.acceleration = {750, 750, 500};
    // Written out in full because the base profile holds a Z plate, with no side search and an
    // xy_depth of 0. Starting from it would leave those zeros in the expected block.
    longmill.probe = profiles::ProbeBlock{.offset = {10, 10, 15},
                                          .search = {15, 15, 25},
                                          .approach_feed = 500,
                                          .xy_depth = 5,
                                          .fast_feed = 150,
                                          .precise_feed = 25,
                                          .precise_distance = 3.5,
                                          .backoff = 1.5};
    EXPECT_EQ(profile_of("sienci-longmill-mk2-30x30", sources + "https://sienci.com/ ; https://resources.sienci.com/"),
              longmill);

    // No spindle speed is expected here, so s_max stays at the default 10000 and spindle_rpm_max
    // stays unset although the spindle is manual.
    DeviceProfile workbee = DeviceProfile::for_firmware(Firmware::duet_rrf);
    workbee.name = "Ooznest WorkBee Z1+ 500x500";
    workbee.connection = {Connection::Http{.host = "workbee.local", .password = {}}};
    workbee.work_area = {270, 270, 88};
    workbee.machine_zero = MachineZero::rear_right;
    workbee.manual_spindle = true;
    EXPECT_EQ(profile_of("ooznest-workbee-z1plus-500x500", sources + "https://ooznest.co.uk/"), workbee);

    DeviceProfile snapmaker = DeviceProfile::for_firmware(Firmware::marlin);
    snapmaker.name =
        english ? "Snapmaker Snapmaker 2.0 A350 (200 W CNC module)" : "Snapmaker Snapmaker 2.0 A350 (module CNC 200 W)";
    snapmaker.connection = {
        Connection::Serial{.port = std::nullopt, .baud = 250000, .dtr = true, .hardware_flow = false}};
    snapmaker.work_area = {320, 325, 50};
    // Replaces Marlin's default of 255, so the S scale follows the machine's speed and not the
    // firmware's.
    snapmaker.s_max = 18000;
    snapmaker.spindle_rpm_max = 18000;
    EXPECT_EQ(
        profile_of("snapmaker-2-a350-cnc-200w", sources + "https://snapmaker.com/ ; https://support.snapmaker.com/"),
        snapmaker);
  }
}

// A one-entry catalogue: `extra` is spliced into the entry after its last
// key, `top` into the file after its last key.
std::string catalogue_with(std::string_view extra = "", std::string_view work_area = "[1, 2, 3]",
                           std::string_view version = "1", std::string_view top = "") {
  // Doubled braces come out as single ones. Braces inside the arguments are copied as they are, so
  // `extra` can hold JSON objects. Both `extra` and `top` must bring their own leading comma,
  // since they follow a finished value.
  return fmt::format(R"({{
  "format": "vemro-catalogue-machines",
  "format_version": {},
  "notice": "n",
  "machines": [
    {{
      "id": "m",
      "manufacturer": "Maker",
      "model": "Model",
      "firmware": "grbl",
      "work_area": {},
      "notes": {{"fr": "f", "en": "e"}},
      "sources": ["a", "b"]{}
    }}
  ]{}
}})",
                     version, work_area, extra, top);
}

DeviceProfile profile_from(const std::string& text) {
  auto entries = parse(text);
  // The entry count is read only if parsing succeeded, and the same test picks the message: the
  // parser's error or "not one entry". Without exactly one entry, front() could be undefined or
  // hide a second one.
  if (!entries || entries->size() != 1) {
    ADD_FAILURE() << (entries ? "not one entry" : entries.error()) << "\n" << text;
    return {};
  }
  return entries->front().to_profile();
}

TEST(Catalogue, AnyDeviationMakesTheWholeTextUnreadable) {
  // The unchanged text has to parse first; otherwise the refusals below could come from the
  // template and not from the deviation under test.
  ASSERT_TRUE(parse(catalogue_with()));
  struct Case {
    std::string text;
    std::string_view error;  // a part of the message
  };
  // Null is refused for connection, work_area and max_rate as a whole, yet allowed for variant:
  // the duplicate is reported only at the second key. Port 70000 is above 65535, the largest TCP
  // port. A variant is either a plain string or an object with exactly fr and en, so a number, a
  // missing language and an extra one all fail alike. The last rows show that the file's own keys
  // and the text after its end are checked too.
  const Case kCases[] = {
      {catalogue_with(R"(, "connection": null)"), "invalid type: null"},
      {catalogue_with("", "[1, 2]"), "invalid length 2, expected an array of length 3"},
      {catalogue_with("", "[1, 2, 3, 4]"), ""},
      {catalogue_with("", "null"), "invalid type: null"},
      {catalogue_with(R"(, "max_rate": null)"), "invalid type: null"},
      {catalogue_with(R"(, "acceleration": [1, 2])"), "invalid length 2"},
      {catalogue_with(R"(, "colour": "red")"), "unknown field `colour`"},
      {catalogue_with(R"(, "spindle": {"rpm": 1})"), "unknown field `rpm`"},
      {catalogue_with(R"(, "probe": {"type": "z_plate", "thickness": 1, "depth": 2})"), "unknown field `depth`"},
      {catalogue_with(R"(, "probe": {"type": "xyz_block", "offset": [1, 2, null]})"), "invalid type: null"},
      {catalogue_with(R"(, "probe": {"type": "z_plate"})"), "missing field `thickness`"},
      {catalogue_with(R"(, "connection": {"type": "tcp", "host": "h", "port": 1, "user": "u"})"),
       "unknown field `user`"},
      {catalogue_with(R"(, "connection": {"type": "tcp", "host": "h", "port": 70000})"), "70000"},
      {catalogue_with(R"(, "connection": {"type": "usb"})"), "unknown variant `usb`"},
      {catalogue_with(R"(, "id": "x")"), "duplicate field `id`"},
      {catalogue_with(R"(, "variant": null, "variant": "v")"), "duplicate field `variant`"},
      {catalogue_with(R"(, "variant": 5)"), "untagged enum CatalogText"},
      {catalogue_with(R"(, "variant": {"fr": "a"})"), "untagged enum CatalogText"},
      {catalogue_with(R"(, "variant": {"fr": "a", "en": "b", "de": "c"})"), "untagged enum CatalogText"},
      {catalogue_with(R"(, "machine_zero": "Rear_right")"), "unknown variant `Rear_right`"},
      {catalogue_with("", "[1, 2, 3]", "1", R"(, "notice": "again")"), "duplicate field `notice`"},
      {catalogue_with("", "[1, 2, 3]", "1", R"(, "extra": 1)"), "unknown field `extra`"},
      {catalogue_with() + "x", "trailing characters"},
      {catalogue_with(",", "[1, 2, 3]"), ""},
  };
  for (const auto& c : kCases) {
    auto result = parse(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    // Reading errors carry a position in the text, whereas the format errors in the next test are
    // compared whole and have none.
    EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
  }
}

TEST(Catalogue, OtherFormatsAndVersionsAreRefused) {
  // Versions on both sides of 1 are refused, so the check is for equality and not for a minimum or
  // a maximum.
  EXPECT_EQ(parse(catalogue_with("", "[1, 2, 3]", "2")).error(), "format vemro-catalogue-machines 2 inattendu");
  EXPECT_EQ(parse(catalogue_with("", "[1, 2, 3]", "0")).error(), "format vemro-catalogue-machines 0 inattendu");
  std::string text = catalogue_with();
  // The first match is the end of the "format" value, because that key stands before the
  // "machines" list. The 9 characters are the word and its closing quote, so the JSON stays valid
  // and only the format name changes.
  text.replace(text.find("machines\""), 9, "machinez\"");
  EXPECT_EQ(parse(text).error(), "format vemro-catalogue-machinez 1 inattendu");
  // The right format and version are not enough: the notice is required even when the list of
  // machines is empty.
  EXPECT_NE(parse(R"({"format": "vemro-catalogue-machines", "format_version": 1, "machines": []})")
                .error()
                .find("missing field `notice`"),
            std::string::npos);
}

TEST(Catalogue, EntryToProfile) {
  // Held to the end of the test, so that `plain` and the profiles compared with it are converted
  // in the same language.
  LanguageGuard language("en");
  DeviceProfile plain = profile_from(catalogue_with());
  EXPECT_EQ(plain.id, "");
  EXPECT_EQ(plain.name, "Maker Model");
  EXPECT_EQ(plain.notes, "e\nSources: a ; b");
  EXPECT_EQ(plain.connection, Connection{Connection::Serial{}});
  EXPECT_EQ(plain.work_area, (std::array<double, 3>{1, 2, 3}));

  // The name is built from manufacturer, model and variant. An explicit name replaces all three,
  // which is why the "V" disappears in the next check.
  EXPECT_EQ(profile_from(catalogue_with(R"(, "variant": "V")")).name, "Maker Model V");
  EXPECT_EQ(profile_from(catalogue_with(R"(, "name": {"fr": "Nom", "en": "Name"}, "variant": "V")")).name, "Name");
  // Null for a single axis means unknown and takes that axis's default, here 50 for Z. Likewise
  // [null, 5, null] gives {1000, 5, 600} for max_rate below.
  EXPECT_EQ(profile_from(catalogue_with("", "[406.4, 406.4, null]")).work_area,
            (std::array<double, 3>{406.4, 406.4, 50}));
  EXPECT_EQ(profile_from(catalogue_with(R"(, "max_rate": [null, 5, null])")).max_rate,
            (std::array<double, 3>{1000, 5, 600}));

  auto spindle = [](std::string_view json) {
    return profile_from(catalogue_with(fmt::format(R"(, "spindle": {})", json)));
  };
  // The fallback goes one way. An s_max alone says nothing about the real speed, so
  // spindle_rpm_max stays unset, but max_rpm alone also fills s_max, giving 30000 for both in the
  // next case. When both are given, each keeps its own value, 1000 and 24000.
  DeviceProfile s_max_only = spindle(R"({"s_max": 20000})");
  EXPECT_EQ(s_max_only.s_max, 20000);
  EXPECT_FALSE(s_max_only.manual_spindle);
  EXPECT_FALSE(s_max_only.spindle_rpm_max);
  DeviceProfile router = spindle(R"({"control": "manual", "max_rpm": 30000, "min_rpm": 1})");
  EXPECT_TRUE(router.manual_spindle);
  EXPECT_EQ(router.s_max, 30000);
  EXPECT_EQ(router.spindle_rpm_max, 30000);
  DeviceProfile both = spindle(R"({"max_rpm": 24000, "s_max": 1000})");
  EXPECT_EQ(both.s_max, 1000);
  EXPECT_EQ(both.spindle_rpm_max, 24000);
  // A max_rpm of 0 counts as no speed: s_max keeps its default 10000 and spindle_rpm_max stays
  // unset. The control may also be written as an object with a null value, and a null name is
  // accepted.
  DeviceProfile no_speed = spindle(R"({"control": {"controlled": null}, "max_rpm": 0, "name": null})");
  EXPECT_FALSE(no_speed.manual_spindle);
  EXPECT_EQ(no_speed.s_max, 10000);
  EXPECT_FALSE(no_speed.spindle_rpm_max);
  // A null spindle amounts to leaving the key out, unlike a null connection, which is refused.
  EXPECT_TRUE(profile_from(catalogue_with(R"(, "spindle": null)")) == plain);

  auto connection_of = [](std::string_view firmware, std::string_view extra) {
    std::string text = catalogue_with(extra);
    // Replaces the 6 characters of "grbl" with its quotes. The first match is the firmware value,
    // since `extra` is spliced in further down.
    text.replace(text.find("\"grbl\""), 6, fmt::format("\"{}\"", firmware));
    return profile_from(text).connection;
  };
  // Without a connection key the entry gets a serial port at a speed that depends on the firmware.
  // This holds for duet_rrf too, although DeviceProfile::for_firmware gives it an HTTP connection.
  EXPECT_EQ(connection_of("marlin", ""), (Connection{Connection::Serial{.port = std::nullopt, .baud = 250000}}));
  EXPECT_EQ(connection_of("duet_rrf", ""), (Connection{Connection::Serial{.port = std::nullopt, .baud = 115200}}));
  // The type may come after the other keys, so the object cannot be read in a single pass that
  // expects it first. For a serial connection the "port" key has no effect on the result.
  EXPECT_EQ(connection_of("grbl", R"(, "connection": {"port": 1, "type": "serial"})"),
            Connection{Connection::Serial{}});
  EXPECT_EQ(connection_of("fluid_nc", R"(, "connection": {"type": "tcp", "host": "cnc", "port": 23})"),
            (Connection{Connection::Tcp{.host = "cnc", .port = 23}}));
  EXPECT_EQ(connection_of("duet_rrf", R"(, "connection": {"host": "duet", "type": "http"})"),
            (Connection{Connection::Http{.host = "duet", .password = {}}}));

  DeviceProfile block = profile_from(catalogue_with(R"(, "probe": {"type": "xyz_block", "offset": [1, 2, 3]})"));
  // Fields left out of an xyz_block take the ProbeBlock defaults, not those of the Z plate that a
  // new profile holds.
  EXPECT_EQ(block.probe, (profiles::ProbeBlock{.offset = {1, 2, 3}}));

  std::string no_sources = catalogue_with();
  // The 10 characters are the whole array with its brackets. An empty list of sources is accepted
  // and still leaves the heading at the end of the notes.
  no_sources.replace(no_sources.find(R"(["a", "b"])"), 10, "[]");
  EXPECT_EQ(profile_from(no_sources).notes, "e\nSources: ");
  // Changes the language under the guard, whose destructor sets "fr" anyway. The text is converted
  // again after the switch, and both the note and the spacing before the colon follow it.
  i18n::set_language("fr");
  EXPECT_EQ(profile_from(no_sources).notes, "f\nSources : ");
}

}  // namespace
}  // namespace vemro::catalogue
