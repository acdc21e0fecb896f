#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/file_steps.hpp"
#include "records/job_records.hpp"

// The interrupted job's files in a machine's folder: "job.json" (the
// record), "job.nc" (its G-code) and "job-avant.nc" (the part counted as
// done, when there is one).
namespace vemro::station {

inline constexpr std::string_view kRecordFile = "job.json";
inline constexpr std::string_view kGcodeFile = "job.nc";
inline constexpr std::string_view kExecutedFile = "job-avant.nc";

// Why the last whole set of files is not on the disk: the file and the
// system's error, and whether the record before it is still there (it
// could not be removed, and would be offered for resume).
struct SetNotWritten {
  platform::IoError error;
  bool earlier_record_left = false;
};

// Why the interrupted job of a folder cannot be offered for resume.
struct RecordDamage {
  std::optional<std::string> job;  // the job's file name, when job.json tells it
  std::string why;                 // the file and what is wrong with it
  bool operator==(const RecordDamage&) const = default;
};

// The interrupted job of the folder, read back and checked: none when
// there is no job.json (also beside a job.nc, which a job whose record was
// never written leaves); damaged when job.json or job.nc cannot be read as
// text, job.json is not a record, or job.nc is not as long as the record
// says (a G-code cut short must not be resumed as if it were whole).
std::expected<std::optional<InterruptedJob>, RecordDamage> read_interrupted_job(const std::filesystem::path& folder);

// Sets the damaged record's files aside in their folder (each renamed with
// ".illisible" added), so that nothing is lost and nothing is offered; gives
// the warning that names the job, what is wrong and where the files are.
std::string set_damaged_record_aside(const std::filesystem::path& folder, const RecordDamage& damage);

// Carries the record's file operations out in one machine's folder, so that
// a record never points at another job's G-code: the whole set removes
// job.json first and writes it last, only once the G-code files are all
// written, each file through a flushed temporary file and a rename. A
// failure stops the operation; after a failed whole set no record is
// written until new G-code files are, since the G-code on disk is not the
// record's. A record is written only when it changed.
class InterruptedFiles {
 public:
  explicit InterruptedFiles(std::filesystem::path folder, FileSteps& steps = system_file_steps())
      : folder_(std::move(folder)), steps_(&steps) {}

  // Gives the text of each failure, in the language of the moment. The
  // whole set goes in place on the disk before it returns.
  std::vector<std::string> apply(std::vector<InterruptedFileOp> ops);

  const std::filesystem::path& folder() const { return folder_; }

  // The last whole set failed: a job about to start has no record on the
  // disk, and may have left the earlier job's, for the next start to offer.
  const std::optional<SetNotWritten>& set_not_written() const { return set_not_written_; }

 private:
  platform::IoResult<void> write_all(const file_op::WriteAll& op);
  platform::IoResult<void> write_record(std::string_view record);
  platform::IoResult<void> make_folder();
  platform::IoResult<void> write(std::string_view name, std::string_view bytes);
  platform::IoResult<void> remove(std::string_view name);
  platform::IoResult<void> remove_all();
  void told(std::vector<std::string>& failures, std::string text);

  std::filesystem::path folder_;
  FileSteps* steps_;
  std::optional<std::string> record_written_;  // job.json as last written here
  bool gcode_matches_ = true;                  // the G-code on disk is the current record's
  std::optional<std::string> last_failure_;    // told, and not followed by a success yet
  std::optional<SetNotWritten> set_not_written_;
};

}  // namespace vemro::station
