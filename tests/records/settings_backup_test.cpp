/*
 * Saves, lists and prunes backups of controller settings in temporary folders. A save compares the
 * given settings with the newest backup and, when they differ, writes a file named by its kind,
 * the machine's slug and a growing stamp, then drops old files. The listing reads the same folder
 * newest first, so some tests write files by hand to set up a state and then call list or save on
 * it.
 */
#include "records/settings_backup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "machine/controller_settings.hpp"
#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"

namespace vemro::station {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// 110 goes in before 22, yet the saved file is expected with $22 first: the order of insertion
// must not show in a backup.
machine::GrblSettings settings_with(std::string_view max_rate) {
  machine::GrblSettings settings;
  settings.insert_line(110, max_rate);
  settings.insert_line(22, "1");
  return settings;
}

// Takes in every entry of the folder, temporary files too, so counting the names also catches
// leftovers.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(SettingsBackup, NameSlugs) {
  struct Case {
    std::string_view name;
    std::string_view slug;
  };
  // A run of other characters becomes one dash, and none stays at either end: the space, à and
  // space of "Fraiseuse à bois" give a single dash.
  constexpr Case kCases[] = {
      {"Atelier 2", "atelier-2"},
      {"Atelier-2", "atelier-2"},
      {"  --Shapeoko XXL!! ", "shapeoko-xxl"},
      {"Fraiseuse à bois", "fraiseuse-bois"},
      {"", "machine"},
      {"***", "machine"},
  };
  for (const auto& c : kCases) EXPECT_EQ(SettingsBackup::name_slug(c.name), c.slug) << c.name;
}

TEST(SettingsBackup, KeepsTheOriginAndWritesOnlyChangedSettings) {
  vemro::testing::LanguageScope english("en");
  TempFolder temp;
  const fs::path folder = temp / "Réglages des contrôleurs" / "m";
  // The result has two layers: the outer one tells whether the save failed, the inner one holds a
  // path only if a file was written. Empty settings succeed without a path and without creating
  // the folder.
  const auto empty = SettingsBackup::save(folder, "Atelier 2", machine::GrblSettings{}, 1000);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_FALSE(fs::exists(folder));

  const auto origin = SettingsBackup::save(folder, "Atelier 2", settings_with("5000"), 1'700'000'000'000);
  ASSERT_TRUE(origin && *origin);
  EXPECT_EQ(**origin, folder / "origine-atelier-2-1700000000000.txt");
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(read_text(**origin),
            "; Atelier 2 - 2023-11-14T22:13:20.000Z\n"
            "$22=1 ; Homing cycle (0/1)\n"
            "$110=5000 ; Max rate, X (mm/min)\n");
  // The same settings again, written otherwise: nothing new.
  const auto same = SettingsBackup::save(folder, "Atelier-2", settings_with("5000.000"), 1'700'000'000'500);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // Changed, with a clock gone back: the stamp still grows.
  const auto changed = SettingsBackup::save(folder, "Atelier 2", settings_with("6000"), 5);
  ASSERT_TRUE(changed && *changed);
  // The clock says 5, so the stamp is the last written one plus one, 1700000000000 + 1; the
  // unchanged save in between left no stamp behind.
  EXPECT_EQ(**changed, folder / "reglages-atelier-2-1700000000001.txt");
  EXPECT_EQ(SettingsBackup::read_settings(**changed)->at(110), "6000");
  EXPECT_EQ(names_in(folder).size(), 2u);  // no temporary file left
}

// Stamps run from 1000 to 1025. The first is the origin and is outside the count, so of the 25
// others 1001 to 1005 go and 1006 to 1025 stay, 21 files in all. Each round changes the rate,
// since equal settings would write nothing.
TEST(SettingsBackup, KeepsTheOriginAndTheTwentyNewest) {
  TempFolder temp;
  const fs::path folder = temp.path();
  for (int i = 0; i < 26; ++i) {
    ASSERT_TRUE(SettingsBackup::save(folder, "m", settings_with(std::to_string(1000 + i)), 1000 + i)) << i;
  }
  const auto names = names_in(folder);
  EXPECT_EQ(names.size(), 21u);
  EXPECT_TRUE(names.contains("origine-m-1000.txt"));
  EXPECT_FALSE(names.contains("reglages-m-1005.txt"));
  EXPECT_TRUE(names.contains("reglages-m-1006.txt"));
  EXPECT_TRUE(names.contains("reglages-m-1025.txt"));
}

TEST(SettingsBackup, WithoutAnOriginTheOldestRegularOneStandsForIt) {
  TempFolder temp;
  const fs::path folder = temp.path();
  for (int i = 0; i < 22; ++i) write_text(folder / ("reglages-m-" + std::to_string(100 + i) + ".txt"), "$110=1\n");
  // This name and the next three are not listed: a stamp must be there, be digits only and stand
  // right before .txt. The 23 listed are the 22 above and the one of autre.
  write_text(folder / "reglages-m-.txt", "$110=1\n");
  write_text(folder / "reglages-m-12a.txt", "$110=1\n");
  write_text(folder / "reglages-m-99.txt.tmp", "$110=1\n");
  write_text(folder / "notes.txt", "$110=1\n");
  write_text(folder / "reglages-autre-50.txt", "$110=1\n");

  const auto listed = SettingsBackup::list(folder);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 23u);  // another machine name's too
  EXPECT_EQ(listed->front().stamp, 121u);
  EXPECT_EQ(listed->back().file.filename(), "reglages-autre-50.txt");
  EXPECT_TRUE(listed->back().original);
  EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [](const auto& b) { return b.original; }), 1);

  // Pruning goes by machine name: for m, 100 is spared and the twenty newest others are 103 to 121
  // plus 200, so 101 and 102 go, although the listing's original is the file of autre.
  ASSERT_TRUE(SettingsBackup::save(folder, "m", settings_with("2"), 200));
  const auto names = names_in(folder);
  EXPECT_TRUE(names.contains("reglages-m-100.txt"));  // spared: it plays the origin
  EXPECT_FALSE(names.contains("reglages-m-101.txt"));
  EXPECT_FALSE(names.contains("reglages-m-102.txt"));
  EXPECT_TRUE(names.contains("reglages-m-103.txt"));
  EXPECT_TRUE(names.contains("reglages-m-200.txt"));
  EXPECT_TRUE(names.contains("reglages-m-12a.txt"));
}

TEST(SettingsBackup, ADamagedBackupStaysListedAndKeepsItsPlace) {
  vemro::testing::LanguageScope english("en");
  TempFolder temp;
  const fs::path folder = temp.path();
  write_text(folder / "origine-m-100.txt", "\xFF$110=1\n");
  write_text(folder / "reglages-m-200.txt", "$110=1\n");
  write_text(folder / "reglages-m-300.txt", "\xFE");
  const auto listed = SettingsBackup::list(folder);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->front().damage, "the file is not UTF-8 text");
  EXPECT_EQ(listed->at(1).damage, std::nullopt);
  EXPECT_EQ(listed->at(1).count, 1u);
  // The damaged origin stays the original: no other backup takes its name.
  EXPECT_TRUE(listed->back().original);
  EXPECT_FALSE(listed->at(1).original);

  // A save that cannot read the newest backup names it.
  const auto failed = SettingsBackup::save(folder, "m", settings_with("2"), 400);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, (folder / "reglages-m-300.txt").string() + ": the file is not UTF-8 text");
}

TEST(SettingsBackup, ListingWithoutAFolderAndItsErrors) {
  vemro::testing::LanguageScope english("en");
  EXPECT_TRUE(SettingsBackup::list(std::nullopt)->empty());
  TempFolder temp;
  EXPECT_TRUE(SettingsBackup::list(temp / "missing")->empty());
  write_text(temp / "file", "x");
  // Only the first 36 characters are compared, which leaves out the rest of the system's own error
  // text.
  EXPECT_EQ(SettingsBackup::list(temp / "file").error().substr(0, 36), "settings backups: cannot be read (No");
  EXPECT_EQ(SettingsBackup::not_found_message(), "backup not found for this machine");
  EXPECT_EQ(SettingsBackup::unreadable_message("gone"), "unreadable backup: gone");
  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(SettingsBackup::unreadable_message("parti"), "sauvegarde illisible : parti");
}

}  // namespace
}  // namespace vemro::station
