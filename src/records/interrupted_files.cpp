/*
 * Reads, checks, writes and sets aside the files of a machine's interrupted job. The free
 * functions work from the disk alone, while InterruptedFiles::apply carries operations out in the
 * order given and remembers what the disk holds. write_all clears gcode_matches_ before it touches
 * a file and sets it again once the G-code is in place; until then apply skips single records.
 * Errors come back as text with the path in it, and told drops a repeat of the last one.
 */
#include "records/interrupted_files.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "i18n/text.hpp"
#include "platform/file_ops.hpp"

namespace vemro::station {

namespace {

// Tags an error with the whole path of the file it happened on: on a full
// disk, the user must find which folder to free.
platform::IoError on_file(const std::filesystem::path& file, platform::IoError error) {
  error.text = i18n::format("{} : {}", "{}: {}", file.string(), error.text);
  return error;
}

std::string not_saved(const platform::IoError& error) {
  return i18n::format("le job interrompu n'a pas pu être enregistré : {}", "interrupted job could not be saved: {}",
                      error.text);
}

std::string not_removed(const platform::IoError& error) {
  return i18n::format("le job interrompu n'a pas pu être effacé : {}", "interrupted job could not be removed: {}",
                      error.text);
}

// A file's text; none when there is no such file; why it cannot be read
// otherwise (a folder, no access, not UTF-8 text).
std::expected<std::optional<std::string>, std::string> text_of(const std::filesystem::path& folder,
                                                               std::string_view name) {
  auto bytes = platform::read_file(folder / name);
  if (!bytes) {
    if (bytes.error().kind == platform::IoKind::NotFound) return std::nullopt;
    // Only the bare name is given, since the warning built by set_damaged_record_aside adds the
    // folder.
    return std::unexpected(fmt::format("{}: {}", name, bytes.error().text));
  }
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(i18n::format("{} : pas du texte UTF-8", "{}: not UTF-8 text", name));
  }
  return std::move(*bytes);
}

std::string not_a_record() {
  return i18n::format("{} : pas un enregistrement de job", "{}: not a job record", kRecordFile);
}

}  // namespace

std::expected<std::optional<InterruptedJob>, RecordDamage> read_interrupted_job(const std::filesystem::path& folder) {
  auto record = text_of(folder, kRecordFile);
  if (!record) return std::unexpected(RecordDamage{std::nullopt, std::move(record.error())});
  if (!*record) return std::nullopt;
  // The job's name, for the user to know which job is lost.
  const auto head = InterruptedJob::read(**record, std::string(), std::nullopt);
  // This first reading, made with an empty G-code, serves for the name and the byte count. Damage
  // found before this point cannot name the job; damage found after it does.
  if (!head) return std::unexpected(RecordDamage{std::nullopt, not_a_record()});
  auto gcode = text_of(folder, kGcodeFile);
  // A missing job.nc is damage, unlike a missing job.json: the record promises a G-code. text_of
  // gives no error for a missing file, so the system's text for ENOENT is used in its place.
  if (!gcode || !*gcode) {
    std::string why = gcode ? fmt::format("{}: {}", kGcodeFile, platform::io_error_from_errno(ENOENT).text)
                            : std::move(gcode.error());
    return std::unexpected(RecordDamage{head->file, std::move(why)});
  }
  // A record without a byte count skips this check. Otherwise a longer file is refused like a
  // shorter one: with 5000 recorded and 4200 on disk, the reason reads "job.nc: 4200 bytes instead
  // of 5000".
  if (head->gcode_bytes && *head->gcode_bytes != (*gcode)->size()) {
    return std::unexpected(RecordDamage{
        head->file, i18n::format("{} : {} octets au lieu de {}", "{}: {} bytes instead of {}", kGcodeFile,
                                 (*gcode)->size(), *head->gcode_bytes)});
  }
  // job-avant.nc is optional: a record reads without it.
  auto executed = text_of(folder, kExecutedFile);
  return InterruptedJob::read(**record, std::move(**gcode), executed ? std::move(*executed) : std::nullopt);
}

std::string set_damaged_record_aside(const std::filesystem::path& folder, const RecordDamage& damage) {
  std::optional<platform::IoError> failed;
  for (const auto name : {kRecordFile, kGcodeFile, kExecutedFile}) {
    const std::filesystem::path file = folder / name;
    std::error_code absent;
    // symlink_status looks at the link itself, so a link whose target is gone is still moved
    // aside. The error code keeps a failure from throwing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, absent))) continue;
    auto moved = platform::move_aside(file, folder / fmt::format("{}.illisible", name));
    // A failure does not stop the loop: the other files are still tried, and the warning gives the
    // first error.
    if (!moved && !failed) failed = std::move(moved.error());
  }
  const std::string job = damage.job ? i18n::format("job interrompu « {} »", "interrupted job \u201c{}\u201d", *damage.job)
                                     : i18n::text_string("job interrompu", "interrupted job");
  const std::string where =
      failed ? i18n::format("ses fichiers n'ont pas pu être mis de côté ({}) et restent dans {}",
                            "its files could not be set aside ({}) and stay in {}", failed->text, folder.string())
             : i18n::format("ses fichiers sont mis de côté dans {}", "its files are set aside in {}", folder.string());
  return i18n::format("{} : enregistrement endommagé ({}), aucune reprise proposée ; {}",
                      "{}: record damaged ({}), no resume offered; {}", job, damage.why, where);
}

std::vector<std::string> InterruptedFiles::apply(std::vector<InterruptedFileOp> ops) {
  std::vector<std::string> failures;
  for (auto& op : ops) {
    if (auto* all = std::get_if<file_op::WriteAll>(&op)) {
      // Cleared before the attempt, so that it speaks of the latest whole set and not of an
      // earlier one.
      set_not_written_.reset();
      if (auto r = write_all(*all); !r) {
        // write_all has already filled this in, with earlier_record_left true, when job.json could
        // not be removed; the test keeps that answer.
        if (!set_not_written_) set_not_written_ = SetNotWritten{r.error(), false};
        told(failures, not_saved(r.error()));
      } else {
        last_failure_.reset();
      }
    } else if (auto* record = std::get_if<file_op::WriteRecord>(&op)) {
      // Skipped while the G-code on disk belongs to another record, or when the text is the one
      // last written. A failed write leaves record_written_ as it was, so the same new record is
      // tried again at the next operation.
      if (!gcode_matches_ || record_written_ == record->record) continue;
      if (auto r = write_record(record->record); !r) {
        told(failures, not_saved(r.error()));
      } else {
        record_written_ = std::move(record->record);
        last_failure_.reset();
      }
    } else {
      // A removal that fails leaves files that the next whole set replaces;
      // the record in memory is what counts meanwhile. It is told: a
      // forgotten record left on the disk is offered again at the next
      // start (a completed job's is not, the journal showing its end).
      record_written_.reset();
      gcode_matches_ = true;
      if (auto r = remove_all(); !r) {
        told(failures, not_removed(r.error()));
      } else {
        last_failure_.reset();
      }
    }
  }
  return failures;
}

void InterruptedFiles::told(std::vector<std::string>& failures, std::string text) {
  // Three writes that fail in a row with the same text give one message. A success clears
  // last_failure_, so the same failure is told again if it comes back later.
  if (last_failure_ == text) return;
  last_failure_ = text;
  failures.push_back(std::move(text));
}

platform::IoResult<void> InterruptedFiles::remove_all() {
  platform::IoResult<void> first;
  for (const auto name : {kRecordFile, kGcodeFile, kExecutedFile}) {
    // first holds a value, meaning success, until something fails; later errors are dropped but
    // the remaining files are still removed. job.json goes first, so stopping midway leaves no
    // record that points at missing G-code.
    if (auto r = remove(name); !r && first) first = std::move(r);
  }
  return first;
}

platform::IoResult<void> InterruptedFiles::write_all(const file_op::WriteAll& op) {
  // Set before any step, so that each early return below leaves single records blocked until a
  // later operation restores the flag.
  gcode_matches_ = false;
  record_written_.reset();
  if (auto r = make_folder(); !r) return r;
  // The old record goes before the G-code changes. If the program ends between here and the last
  // write, the folder has no job.json and reads as having no job.
  if (auto r = remove(kRecordFile); !r) {
    set_not_written_ = SetNotWritten{r.error(), true};
    return r;
  }
  // Removed even when the new job has no such file: the earlier job's part would otherwise be read
  // back with the new record.
  if (auto r = remove(kExecutedFile); !r) return r;
  if (auto r = write(kGcodeFile, op.gcode); !r) return r;
  if (op.executed) {
    if (auto r = write(kExecutedFile, *op.executed); !r) return r;
  }
  // Set before the record is written: if only job.json fails, the G-code on disk is already the
  // right one, and a later single record can complete the set.
  gcode_matches_ = true;
  if (auto r = write(kRecordFile, op.record); !r) return r;
  record_written_ = op.record;
  return {};
}

platform::IoResult<void> InterruptedFiles::write_record(std::string_view record) {
  if (auto r = make_folder(); !r) return r;
  return write(kRecordFile, record);
}

platform::IoResult<void> InterruptedFiles::make_folder() {
  if (auto r = steps_->create_folders(folder_); !r) return std::unexpected(on_file(folder_, r.error()));
  return {};
}

platform::IoResult<void> InterruptedFiles::write(std::string_view name, std::string_view bytes) {
  const std::filesystem::path file = folder_ / name;
  if (auto r = steps_->replace(file, bytes); !r) return std::unexpected(on_file(file, r.error()));
  return {};
}

platform::IoResult<void> InterruptedFiles::remove(std::string_view name) {
  const std::filesystem::path file = folder_ / name;
  if (auto r = steps_->remove(file); !r) return std::unexpected(on_file(file, r.error()));
  return {};
}

}  // namespace vemro::station
