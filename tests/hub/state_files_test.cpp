/*
 * Checks, on real temporary folders, how the state folder is chosen and what is kept in it: the
 * pairing code, the machine profile and the lock that one hub holds. Candidate folders are handed
 * over as an ordered list, and the tests pin down when a call moves on to the next one and when it
 * stops. Files are damaged or blocked on purpose, then read back byte for byte to show that a load
 * or a save loses nothing. Tests that compare messages fix the language to English first.
 */
#include "hub/state_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "hub_process.hpp"
#include "support/language_scope.hpp"

namespace vemro::hub {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, so damaged content can be compared exactly. A
// file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mask drops the file type bits, so a regular file of mode 0100600 gives 0600. The struct
// starts zeroed because the result of stat is not checked.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Sets or unsets environment variables for one test, restoring them after.
class ScopedEnvironment {
 public:
  // A variable that was unset before is unset again, not left as an empty string: the two are
  // different states of the environment.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    // Only the first change of a name saves its value. STATE_DIRECTORY is set three times in the
    // first test; saving each time would restore a value of the test's own.
    if (!saved_.contains(name)) {
      // The text is copied before setenv or unsetenv runs, since the pointer from getenv may not
      // survive a change of the environment.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // Null unsets the variable; an empty string sets it to empty.
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // No value means that the variable was not set when the test first touched it.
  std::map<std::string, std::optional<std::string>> saved_;
};

// All four variables start set, then the one that wins is taken away step by step, so each
// expectation shows the next in rank.
TEST(StateFiles, FindsTheStateFolder) {
  ScopedEnvironment env;
  env.set("STATE_DIRECTORY", "/srv/state");
  env.set("LOCALAPPDATA", "/home/u/AppData");
  env.set("XDG_STATE_HOME", "/home/u/.state");
  env.set("HOME", "/home/u");
  // A given folder wins over the environment and, like STATE_DIRECTORY, is used as it stands; the
  // other variables get a folder of the hub's own below them.
  EXPECT_EQ(state_files::folders(fs::path("/given")), state_files::Folders{"/given"});
  EXPECT_EQ(state_files::folders(std::nullopt), state_files::Folders{"/srv/state"});
  env.set("STATE_DIRECTORY", "");  // counts as unset, never the working folder
  EXPECT_EQ(state_files::folders(std::nullopt), state_files::Folders{"/home/u/AppData/Vemro Link"});
  env.set("STATE_DIRECTORY", nullptr);
  env.set("LOCALAPPDATA", "");
  EXPECT_EQ(state_files::folders(std::nullopt), state_files::Folders{"/home/u/.state/Vemro Link"});
  // A relative path is passed over, as if the variable were unset, and HOME decides.
  env.set("XDG_STATE_HOME", "relative");
  EXPECT_EQ(state_files::folders(std::nullopt), state_files::Folders{"/home/u/.local/state/Vemro Link"});
  env.set("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(state_files::folders(std::nullopt), state_files::Folders{"/home/u/.local/state/Vemro Link"});
  env.set("HOME", nullptr);
  // With no source left the list is empty: saving then reports failure and reading gives no code.
  EXPECT_TRUE(state_files::folders(std::nullopt).empty());
  EXPECT_FALSE(state_files::save_code({}, "ABCD2345"));
  EXPECT_FALSE(state_files::read_code({}));
}

TEST(StateFiles, KeepsTheCodeForThisUserAlone) {
  TempFolder temp;
  const fs::path folder = temp.path() / "new" / "state";
  ASSERT_TRUE(state_files::save_code({folder}, "ABCD2345"));
  // The second save goes over an existing file, so the checks below cover replacement as well as
  // creation.
  ASSERT_TRUE(state_files::save_code({folder}, "WXYZ6789"));
  EXPECT_EQ(state_files::read_code({folder}), "WXYZ6789");
  EXPECT_EQ(mode_of(folder / "code"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The parent was missing too, and is made with the same private mode as the folder itself.
  EXPECT_EQ(mode_of(temp.path() / "new"), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no .tmp left

  // A folder that cannot be made (a file is in the way) passes to the next.
  temp.write("blocked", "x");
  EXPECT_TRUE(state_files::save_code({temp.path() / "blocked", temp.path() / "second"}, "ABCD2345"));
  EXPECT_TRUE(fs::exists(temp.path() / "second" / "code"));
  EXPECT_FALSE(state_files::save_code({temp.path() / "blocked"}, "ABCD2345"));
  EXPECT_EQ(state_files::writable_folder({temp.path() / "blocked", temp.path() / "w"}), temp.path() / "w");
  EXPECT_FALSE(fs::exists(temp.path() / "w" / ".essai-ecriture"));
}

TEST(StateFiles, ReadsTheKeptCode) {
  TempFolder a;
  TempFolder b;
  b.write("code", "CODEB234");
  a.write("code", " \t abcd2345 \r\n");
  // White space around the code is trimmed, but its letters keep their case.
  EXPECT_EQ(state_files::read_code({a.path(), b.path()}), "abcd2345");
  a.write("code", " \r\n");  // only white space: none, and the search stops
  EXPECT_EQ(state_files::read_code({a.path(), b.path()}), std::nullopt);
  a.write("code", "\xFF\xFE");  // not UTF-8: the next folder is read
  EXPECT_EQ(state_files::read_code({a.path(), b.path()}), "CODEB234");
}

TEST(StateFiles, ParsesMachineFiles) {
  vemro::testing::LanguageScope english("en");
  struct Case {
    const char* name;
    std::string text;
    std::string profile_name;  // empty: the error below
    std::string error;
  };
  // Left open on purpose: each store case adds its devices and the closing brace. The last case
  // omits this head, which is why its devices list alone is not taken for a store.
  const std::string store_head = R"({"format":"vemro-machines","format_version":1,)";
  const Case cases[] = {
      {"object", R"({"name":"Atelier","firmware":"marlin"})", "Atelier", ""},
      {"array in declaration order", R"(["id-1","Tableau"])", "Tableau", ""},
      {"store, active named", store_head + R"("devices":[{"id":"a","name":"A"},{"id":"b","name":"B"}],"active":"b"})",
       "B", ""},
      {"store, active naming none", store_head + R"("devices":[{"id":"a","name":"A"}],"active":"zz"})", "A", ""},
      {"store without devices", store_head + R"("devices":[]})", "", "machine file without a machine"},
      {"a number", "5", "", "unreadable machine file"},
      {"not JSON", "{", "", "unreadable machine file"},
      {"a store that is not one", R"({"devices":[]})", "", "unreadable machine file"},
  };
  for (const auto& c : cases) {
    const auto parsed = state_files::parse_machine_file(c.text);
    // An unexpected success is compared as "(a profile)", so the failure names the case instead of
    // reading an error that is not there.
    if (c.profile_name.empty()) {
      EXPECT_EQ(parsed ? std::string("(a profile)") : parsed.error(), c.error) << c.name;
    } else {
      EXPECT_EQ(parsed ? parsed->name : parsed.error(), c.profile_name) << c.name;
    }
  }

  TempFolder temp;
  temp.write("machine.json", R"({"name":"Kept"})");
  const auto kept = state_files::load_machine({temp.path()});
  // The fallback profile turns a missing one into a failed comparison rather than an access to an
  // empty optional.
  EXPECT_EQ(kept.profile.value_or(profiles::DeviceProfile{}).name, "Kept");
  EXPECT_EQ(kept.warning, std::nullopt);
}

TEST(StateFiles, SetsAnUnreadableMachineFileAsideBeforeASaveCanReplaceIt) {
  vemro::testing::LanguageScope english("en");
  // Two kinds of damage: valid JSON that is no profile, and an object whose name is not UTF-8.
  for (const std::string_view bytes : {std::string_view("5"), std::string_view("{\"name\":\"\xFF\"}")}) {
    TempFolder temp;
    temp.write("machine.json", bytes);
    const auto kept = state_files::load_machine({temp.path()});
    EXPECT_EQ(kept.profile, std::nullopt);
    const std::string file = (temp.path() / "machine.json").string();
    ASSERT_TRUE(kept.warning);
    EXPECT_EQ(kept.warning->text,
              file + ": unreadable machine file \u2014 set aside as " + (temp.path() / "machine.illisible").string());
    // The load alone has already moved the file, before anything is saved.
    EXPECT_EQ(read_file(temp.path() / "machine.illisible"), bytes);

    ASSERT_TRUE(state_files::save_profile({temp.path()}, profiles::DeviceProfile::builtin_3018()));
    EXPECT_EQ(read_file(temp.path() / "machine.illisible"), bytes);
    EXPECT_EQ(state_files::load_machine({temp.path()}).profile, profiles::DeviceProfile::builtin_3018());
  }
}

TEST(StateFiles, KeepsEveryDamagedFileAndNeverSavesOverOneItCannotRead) {
  vemro::testing::LanguageScope english("en");
  TempFolder temp;
  const fs::path file = temp.path() / "machine.json";
  // Damaged twice, each found by a start: two copies of their own.
  for (const std::string_view bytes : {"{\"name\":", "garbage"}) {
    temp.write("machine.json", bytes);
    // The second load finds machine.illisible taken and numbers its copy, so the first damaged
    // file survives.
    EXPECT_TRUE(state_files::load_machine({temp.path()}).warning);
  }
  EXPECT_EQ(read_file(temp.path() / "machine.illisible"), "{\"name\":");
  EXPECT_EQ(read_file(temp.path() / "machine-2.illisible"), "garbage");

  // A file that cannot be read at all is told and left in place...
  fs::create_directory(file);
  // A directory now stands where the file should be; its content lets the test follow it when it
  // is moved.
  temp.write("machine.json/inside", "kept");
  const auto kept = state_files::load_machine({temp.path()});
  EXPECT_EQ(kept.profile, std::nullopt);
  // Damaged content gives a warning and is moved; a path that cannot be read fills unreadable
  // instead and stays put.
  EXPECT_EQ(kept.warning, std::nullopt);
  ASSERT_TRUE(kept.unreadable);
  EXPECT_EQ(kept.unreadable->first, file);
  EXPECT_EQ(state_files::unreadable_machine_refusal(file, kept.unreadable->second),
            file.string() +
                ": cannot be read (not a regular file) \u2014 the hub does not start without the machine profile it "
                "holds (keep-out zones, positions, macros): make it readable, or move it away to start with the "
                "default profile");
  EXPECT_EQ(read_file(file / "inside"), "kept");

  // ...and a save sets it aside before writing, never over it.
  const auto saved = state_files::save_profile({temp.path()}, profiles::DeviceProfile::builtin_3018());
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved.set_aside);
  EXPECT_EQ(saved.set_aside->text, file.string() + ": cannot be read (not a regular file) \u2014 set aside as " +
                                       (temp.path() / "machine-3.illisible").string());
  // The whole directory was renamed with its content, under the next free number after the two
  // copies above.
  EXPECT_EQ(read_file(temp.path() / "machine-3.illisible" / "inside"), "kept");
  EXPECT_EQ(state_files::load_machine({temp.path()}).profile, profiles::DeviceProfile::builtin_3018());
  // The file now in place is readable, so saving over it sets nothing aside.
  EXPECT_EQ(state_files::save_profile({temp.path()}, profiles::DeviceProfile::builtin_3018()).set_aside, std::nullopt);

  // The pairing code's file: what it gives, or why it gives none.
  temp.write("code", "\xFF");
  EXPECT_EQ(state_files::inspect_code({temp.path()}).unusable, "no readable code");
  temp.write("code", " abcd2345\n");
  EXPECT_EQ(state_files::inspect_code({temp.path()}).code, "abcd2345");
  fs::remove(temp.path() / "code");
  const auto missing = state_files::inspect_code({temp.path()});
  EXPECT_EQ(missing.code, std::nullopt);
  // A missing file is no fault: neither a code nor a reason is given, unlike the unreadable one
  // above.
  EXPECT_EQ(missing.unusable, std::nullopt);
}

TEST(StateFiles, OneHubAtATimeLocksTheFolder) {
  vemro::testing::LanguageScope english("en");
  TempFolder temp;
  const fs::path folder = temp.path() / "state";
  auto first = state_files::lock_folder({folder});
  ASSERT_TRUE(first);
  // The result has two layers: the outer one tells whether the start is refused, the inner one
  // whether a lock is really held.
  ASSERT_TRUE(*first);
  ASSERT_TRUE((*first)->describe("pid 41, port 8080\n"));
  // The refusal quotes what the holder wrote through describe, without its final line feed.
  EXPECT_EQ(state_files::lock_folder({folder}).error(),
            folder.string() +
                ": state folder already in use by another Vemro Link (pid 41, port 8080); this one does not start");
  // Dropping the lock frees the folder; while it is held, even this same process is refused.
  first->reset();
  EXPECT_TRUE(state_files::lock_folder({folder}));
  // No folder to lock: nothing is held, nothing refused.
  temp.write("blocked", "x");
  const auto none = state_files::lock_folder({temp.path() / "blocked"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vemro::hub
