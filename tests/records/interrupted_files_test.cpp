#include "records/interrupted_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"

namespace vemro::station {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// The real steps, until the writer dies at step `dies_at` (counted from 0):
// that step and every later one do nothing and fail.
class DyingSteps final : public FileSteps {
 public:
  explicit DyingSteps(int dies_at) : dies_at_(dies_at) {}

  platform::IoResult<void> create_folders(const fs::path& folder) override {
    return step() ? FileSteps::create_folders(folder) : dead();
  }
  platform::IoResult<void> replace(const fs::path& target, std::string_view bytes) override {
    ++writes_;
    return step() ? FileSteps::replace(target, bytes) : dead();
  }
  platform::IoResult<void> remove(const fs::path& target) override {
    return step() ? FileSteps::remove(target) : dead();
  }

  void revive() { dies_at_ = 1 << 30; }
  int steps() const { return steps_; }
  int writes() const { return writes_; }

 private:
  bool step() { return steps_++ < dies_at_; }
  static platform::IoResult<void> dead() {
    return std::unexpected(platform::IoError{platform::IoKind::Other, "disk full"});
  }

  int dies_at_;
  int steps_ = 0;
  int writes_ = 0;
};

struct JobFiles {
  std::string record;
  std::string gcode;
  std::optional<std::string> executed;
};

void put(const fs::path& folder, const JobFiles& files) {
  fs::create_directories(folder);
  write_text(folder / "job.json", files.record);
  write_text(folder / "job.nc", files.gcode);
  if (files.executed) write_text(folder / "job-avant.nc", *files.executed);
}

std::optional<JobFiles> on_disk(const fs::path& folder) {
  if (!fs::exists(folder / "job.json")) return std::nullopt;
  JobFiles files{read_text(folder / "job.json"), read_text(folder / "job.nc"), std::nullopt};
  if (fs::exists(folder / "job-avant.nc")) files.executed = read_text(folder / "job-avant.nc");
  return files;
}

TEST(InterruptedFiles, AWriterKilledAtAnyStepNeverLeavesARecordBesideAnotherJobsGcode) {
  const JobFiles old_job{"{old}", "G0 X1 (old)\n", "G0 (old before)\n"};
  const JobFiles new_jobs[] = {{"{new}", "G0 X2 (new)\n", "G0 (new before)\n"},
                               {"{new}", "G0 X2 (new)\n", std::nullopt}};
  for (const auto& new_job : new_jobs) {
    // No record, or a record (any record of that job) with its own G-code.
    const auto consistent = [&](const std::optional<JobFiles>& left) {
      if (!left) return true;
      const auto whole = [&](const JobFiles& job) {
        return left->record.starts_with(job.record.substr(0, 4)) && left->gcode == job.gcode &&
               left->executed == job.executed;
      };
      return whole(old_job) || whole(new_job);
    };
    for (int dies_at = 0;; ++dies_at) {
      ASSERT_LT(dies_at, 20);
      TempFolder temp;
      const fs::path folder = temp / "Jobs interrompus" / "m";
      put(folder, old_job);
      DyingSteps steps(dies_at);
      InterruptedFiles files(folder, steps);
      const auto failures = files.apply({file_op::WriteAll{new_job.record, new_job.gcode, new_job.executed}});
      EXPECT_TRUE(consistent(on_disk(folder))) << "killed at step " << dies_at;
      if (failures.empty()) {
        EXPECT_EQ(on_disk(folder)->record, new_job.record);
        break;
      }
      EXPECT_EQ(failures.size(), 1u);
      // A later count of the new job, once the writer is back, is not
      // written beside G-code that may not be its own.
      steps.revive();
      files.apply({file_op::WriteRecord{"{new, acked 5}"}});
      EXPECT_TRUE(consistent(on_disk(folder))) << "killed at step " << dies_at;
    }
  }
}

// The failure names the whole path of the file, or of the folder that
// could not be made, for the user to know where room is missing: the base
// name alone did not say which state folder.
TEST(InterruptedFiles, AFailedGcodeWriteLeavesNoRecordAndIsTold) {
  TempFolder temp;
  put(temp / "m", JobFiles{"{old}", "G0 (old)\n", std::nullopt});
  DyingSteps steps(3);  // folder, two removals, then job.nc fails
  InterruptedFiles files(temp / "m", steps);
  {
    vemro::testing::LanguageScope english("en");
    EXPECT_EQ(files.apply({file_op::WriteAll{"{r}", "G0\n", std::nullopt}}),
              std::vector<std::string>{
                  fmt::format("interrupted job could not be saved: {}: disk full", (temp / "m" / "job.nc").string())});
  }
  EXPECT_FALSE(fs::exists(temp / "m" / "job.json"));
  vemro::testing::LanguageScope french("fr");
  DyingSteps none(0);
  InterruptedFiles blocked(temp / "m", none);
  EXPECT_EQ(blocked.apply({file_op::WriteRecord{"{r}"}}),
            std::vector<std::string>{
                fmt::format("le job interrompu n'a pas pu être enregistré : {} : disk full", (temp / "m").string())});
}

TEST(InterruptedFiles, WritesOnlyWhatChangedAndRemovesEverything) {
  TempFolder temp;
  const fs::path folder = temp / "state" / "Jobs interrompus" / "m";
  write_text(temp / "stale", "");
  DyingSteps steps(1000);
  InterruptedFiles files(folder, steps);
  // A folder that does not exist yet is made; a stale job-avant.nc goes.
  EXPECT_TRUE(files.apply({file_op::WriteAll{"{a}", "G0\n", "G1\n"}}).empty());
  EXPECT_TRUE(files.apply({file_op::WriteAll{"{b}", "G0 X1\n", std::nullopt}}).empty());
  EXPECT_FALSE(fs::exists(folder / "job-avant.nc"));
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder.parent_path()).permissions(), fs::perms::owner_all);
  const int writes = steps.writes();
  EXPECT_TRUE(files.apply({file_op::WriteRecord{"{b}"}, file_op::WriteRecord{"{b}"}}).empty());
  EXPECT_EQ(steps.writes(), writes);
  EXPECT_TRUE(files.apply({file_op::WriteRecord{"{c}"}, file_op::WriteRecord{"{c}"}}).empty());
  EXPECT_EQ(steps.writes(), writes + 1);
  EXPECT_EQ(read_text(folder / "job.json"), "{c}");
  EXPECT_FALSE(fs::exists(folder / "job.json.tmp"));

  EXPECT_TRUE(files.apply({file_op::Remove{}, file_op::Remove{}}).empty());
  EXPECT_TRUE(fs::is_empty(folder));
  const auto none = read_interrupted_job(folder);
  EXPECT_TRUE(none && !*none);
}

// job-avant.nc is optional: one that is not text leaves the record whole,
// without the part counted as done.
TEST(InterruptedFiles, ReadsTheRecordBackWithTheDonePartOnlyWhenItIsText) {
  TempFolder temp;
  const fs::path folder = temp.path();
  InterruptedJob job;
  job.file = "a.nc";
  job.gcode = "G0\n";
  job.total = 1;
  job.gcode_bytes = job.gcode.size();
  write_text(folder / "job.json", InterruptedJob::write(job, "STOP requested"));
  write_text(folder / "job.nc", "G0\n");
  write_text(folder / "job-avant.nc", "\xff");
  auto read = read_interrupted_job(folder);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->file, "a.nc");
  EXPECT_EQ((*read)->gcode, "G0\n");
  EXPECT_FALSE((*read)->executed);
  write_text(folder / "job-avant.nc", "G1\n");
  read = read_interrupted_job(folder);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->executed, "G1\n");
}

// A record that cannot be offered whole is damaged, named by its job when
// job.json tells it; a missing job.json is no record at all.
TEST(InterruptedFiles, ADamagedRecordIsNamedAndSetAsideWholeNeverOfferedCutShort) {
  vemro::testing::LanguageScope english("en");
  // 207 lines, cut at 40 % inside a line.
  std::string gcode;
  for (int i = 0; i < 207; ++i) gcode += fmt::format("G1 X{} Y{}\n", i % 40, i % 7);
  const std::string cut = gcode.substr(0, gcode.size() * 4 / 10);
  ASSERT_NE(cut.back(), '\n');
  InterruptedJob job;
  job.file = "a.nc";
  job.gcode = gcode;
  job.total = 207;
  job.acked = 120;
  job.gcode_bytes = gcode.size();
  const std::string record = InterruptedJob::write(job, "STOP requested");
  InterruptedJob older = job;  // written before the size was kept
  older.gcode_bytes.reset();
  const std::string older_record = InterruptedJob::write(older, "STOP requested");

  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: a folder
    std::optional<std::string> gcode;   // none: missing
    std::optional<RecordDamage> damage;
  };
  const Case kCases[] = {
      {"whole", record, gcode, std::nullopt},
      {"whole, written before the size was kept", older_record, gcode, std::nullopt},
      {"G-code cut inside a line", record, cut,
       RecordDamage{"a.nc", fmt::format("job.nc: {} bytes instead of {}", cut.size(), gcode.size())}},
      {"G-code empty", record, "", RecordDamage{"a.nc", fmt::format("job.nc: 0 bytes instead of {}", gcode.size())}},
      {"G-code missing", record, std::nullopt, RecordDamage{"a.nc", "job.nc: No such file or directory"}},
      {"G-code not text", record, "G1 X\xff\n", RecordDamage{"a.nc", "job.nc: not UTF-8 text"}},
      {"record cut short", record.substr(0, record.size() / 2), gcode,
       RecordDamage{std::nullopt, "job.json: not a job record"}},
      {"record empty", "", gcode, RecordDamage{std::nullopt, "job.json: not a job record"}},
      {"record garbage", "\x01\x02garbage", gcode, RecordDamage{std::nullopt, "job.json: not a job record"}},
      {"record not text", "{\xfe}", gcode, RecordDamage{std::nullopt, "job.json: not UTF-8 text"}},
      {"record a folder", std::nullopt, gcode, RecordDamage{std::nullopt, "job.json: not a regular file"}},
  };
  for (const auto& c : kCases) {
    TempFolder temp;
    const fs::path folder = temp / "m";
    fs::create_directories(folder / (c.record ? "" : "job.json"));
    if (c.record) write_text(folder / "job.json", *c.record);
    if (c.gcode) write_text(folder / "job.nc", *c.gcode);
    write_text(folder / "job-avant.nc", "G0 X0\n");
    const auto read = read_interrupted_job(folder);
    if (!c.damage) {
      ASSERT_TRUE(read && *read) << c.name;
      EXPECT_EQ((*read)->summary->line_count, 207u) << c.name;
      EXPECT_EQ((*read)->executed, "G0 X0\n") << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().job, c.damage->job) << c.name;
    EXPECT_TRUE(read.error().why.starts_with(c.damage->why)) << c.name << ": " << read.error().why;

    // Set aside, every byte kept, and nothing left to offer.
    const std::string told = set_damaged_record_aside(folder, read.error());
    const std::string job_name = c.damage->job ? " \u201ca.nc\u201d" : "";
    EXPECT_EQ(told, fmt::format("interrupted job{}: record damaged ({}), no resume offered; its files are set aside in {}",
                                job_name, read.error().why, folder.string()))
        << c.name;
    EXPECT_FALSE(fs::exists(folder / "job.json")) << c.name;
    EXPECT_FALSE(fs::exists(folder / "job.nc")) << c.name;
    if (c.record) {
      EXPECT_EQ(read_text(folder / "job.json.illisible"), *c.record) << c.name;
    }
    if (c.gcode) {
      EXPECT_EQ(read_text(folder / "job.nc.illisible"), *c.gcode) << c.name;
    }
    EXPECT_EQ(read_text(folder / "job-avant.nc.illisible"), "G0 X0\n") << c.name;
    EXPECT_TRUE(read_interrupted_job(folder) && !*read_interrupted_job(folder)) << c.name;
  }

  // A job.nc without its record (a job whose record was not written yet)
  // is no record, and no damage.
  TempFolder temp;
  write_text(temp / "job.nc", gcode);
  const auto none = read_interrupted_job(temp.path());
  EXPECT_TRUE(none && !*none);
  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(set_damaged_record_aside(temp / "absent", RecordDamage{"a.nc", "job.nc : illisible"}),
            fmt::format("job interrompu « a.nc » : enregistrement endommagé (job.nc : illisible), aucune reprise "
                        "proposée ; ses fichiers sont mis de côté dans {}",
                        (temp / "absent").string()));
}

// A whole set that cannot remove the record before it leaves that record
// on the disk, which the caller is told, as it is told of a set that could
// not be written; the same failure, repeated every second while a job
// runs, is told once.
TEST(InterruptedFiles, AnEarlierRecordLeftInPlaceIsKnownAndARepeatedFailureToldOnce) {
  vemro::testing::LanguageScope english("en");
  // Files that cannot be removed, as in a folder made read-only.
  class Kept final : public FileSteps {
   public:
    platform::IoResult<void> remove(const fs::path& target) override {
      if (kept) return std::unexpected(platform::IoError{platform::IoKind::PermissionDenied, "read-only"});
      return FileSteps::remove(target);
    }
    platform::IoResult<void> replace(const fs::path& target, std::string_view bytes) override {
      if (full) return std::unexpected(platform::io_error_from_errno(ENOSPC));
      return FileSteps::replace(target, bytes);
    }
    bool kept = true;
    bool full = false;
  };
  TempFolder temp;
  put(temp / "m", JobFiles{"{old}", "G0 (old)\n", std::nullopt});
  Kept steps;
  InterruptedFiles files(temp / "m", steps);
  const std::string record = (temp / "m" / "job.json").string();
  EXPECT_EQ(files.apply({file_op::WriteAll{"{r}", "G0\n", std::nullopt}}),
            std::vector<std::string>{fmt::format("interrupted job could not be saved: {}: read-only", record)});
  ASSERT_TRUE(files.set_not_written());
  EXPECT_EQ(files.set_not_written()->error.text, record + ": read-only");
  EXPECT_TRUE(files.set_not_written()->earlier_record_left);
  EXPECT_EQ(read_text(temp / "m" / "job.json"), "{old}");
  EXPECT_TRUE(files.apply({file_op::WriteAll{"{r}", "G0\n", std::nullopt}}).empty()) << "told already";
  EXPECT_EQ(files.apply({file_op::Remove{}}),
            std::vector<std::string>{fmt::format("interrupted job could not be removed: {}: read-only", record)});

  steps.kept = false;
  EXPECT_TRUE(files.apply({file_op::WriteAll{"{r}", "G0\n", std::nullopt}}).empty());
  EXPECT_FALSE(files.set_not_written());
  EXPECT_EQ(read_text(temp / "m" / "job.json"), "{r}");

  // No room left: the set is not on the disk, and the record before it,
  // removed first, is gone too.
  steps.full = true;
  const std::string gcode = (temp / "m" / "job.nc").string();
  EXPECT_EQ(files.apply({file_op::WriteAll{"{s}", "G0 (s)\n", std::nullopt}}),
            std::vector<std::string>{
                fmt::format("interrupted job could not be saved: {}: No space left on device", gcode)});
  ASSERT_TRUE(files.set_not_written());
  EXPECT_EQ(files.set_not_written()->error.text, gcode + ": No space left on device");
  EXPECT_FALSE(files.set_not_written()->earlier_record_left);
  EXPECT_FALSE(fs::exists(temp / "m" / "job.json"));
}

}  // namespace
}  // namespace vemro::station
