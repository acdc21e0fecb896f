#include "records/interrupted_files.hpp"

#include <fmt/format.h>

#include "i18n/text.hpp"

namespace vemro::station {

namespace {

// Tags an error with the file it happened on.
platform::IoError on_file(std::string_view name, platform::IoError error) {
  error.text = fmt::format("{}: {}", name, error.text);
  return error;
}

std::string not_saved(const platform::IoError& error) {
  return i18n::format("le job interrompu n'a pas pu être enregistré : {}", "interrupted job could not be saved: {}",
                      error.text);
}

}  // namespace

std::optional<InterruptedFileTexts> read_interrupted_files(const std::filesystem::path& folder) {
  auto record = InterruptedJob::read_text_file(folder, kRecordFile);
  if (!record) return std::nullopt;
  auto gcode = InterruptedJob::read_text_file(folder, kGcodeFile);
  if (!gcode) return std::nullopt;
  return InterruptedFileTexts{std::move(*record), std::move(*gcode),
                              InterruptedJob::read_text_file(folder, kExecutedFile)};
}

std::vector<std::string> InterruptedFiles::apply(std::vector<InterruptedFileOp> ops) {
  std::vector<std::string> failures;
  for (auto& op : ops) {
    if (auto* all = std::get_if<file_op::WriteAll>(&op)) {
      if (auto r = write_all(*all); !r) failures.push_back(not_saved(r.error()));
    } else if (auto* record = std::get_if<file_op::WriteRecord>(&op)) {
      if (!gcode_matches_ || record_written_ == record->record) continue;
      if (auto r = write_record(record->record); !r) {
        failures.push_back(not_saved(r.error()));
      } else {
        record_written_ = std::move(record->record);
      }
    } else {
      // A removal that fails leaves files that the next whole set replaces;
      // the record in memory is what counts meanwhile.
      record_written_.reset();
      gcode_matches_ = true;
      for (const auto name : {kRecordFile, kGcodeFile, kExecutedFile}) (void)remove(name);
    }
  }
  return failures;
}

platform::IoResult<void> InterruptedFiles::write_all(const file_op::WriteAll& op) {
  gcode_matches_ = false;
  record_written_.reset();
  if (auto r = steps_->create_folders(folder_); !r) return r;
  if (auto r = remove(kRecordFile); !r) return r;
  if (auto r = remove(kExecutedFile); !r) return r;
  if (auto r = write(kGcodeFile, op.gcode); !r) return r;
  if (op.executed) {
    if (auto r = write(kExecutedFile, *op.executed); !r) return r;
  }
  gcode_matches_ = true;
  if (auto r = write(kRecordFile, op.record); !r) return r;
  record_written_ = op.record;
  return {};
}

platform::IoResult<void> InterruptedFiles::write_record(std::string_view record) {
  if (auto r = steps_->create_folders(folder_); !r) return r;
  return write(kRecordFile, record);
}

platform::IoResult<void> InterruptedFiles::write(std::string_view name, std::string_view bytes) {
  if (auto r = steps_->replace(folder_ / name, bytes); !r) return std::unexpected(on_file(name, r.error()));
  return {};
}

platform::IoResult<void> InterruptedFiles::remove(std::string_view name) {
  if (auto r = steps_->remove(folder_ / name); !r) return std::unexpected(on_file(name, r.error()));
  return {};
}

}  // namespace vemro::station
