#pragma once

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

// The texts of the three files.
struct InterruptedFileTexts {
  std::string record;
  std::string gcode;
  std::optional<std::string> executed;
};

// Reads the files back; none unless job.json and job.nc both read as UTF-8
// text (job-avant.nc is optional).
std::optional<InterruptedFileTexts> read_interrupted_files(const std::filesystem::path& folder);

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

  // Gives the text of each failure, in the language of the moment.
  std::vector<std::string> apply(std::vector<InterruptedFileOp> ops);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  platform::IoResult<void> write_all(const file_op::WriteAll& op);
  platform::IoResult<void> write_record(std::string_view record);
  platform::IoResult<void> write(std::string_view name, std::string_view bytes);
  platform::IoResult<void> remove(std::string_view name);

  std::filesystem::path folder_;
  FileSteps* steps_;
  std::optional<std::string> record_written_;  // job.json as last written here
  bool gcode_matches_ = true;                  // the G-code on disk is the current record's
};

}  // namespace vemro::station
