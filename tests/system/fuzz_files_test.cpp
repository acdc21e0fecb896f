// Random files where the hub reads its own: machine.json and the PUT
// profile text, store files, the interrupted job's record, the usage
// counter and journal. Each reader gives a value or an error and never
// crashes; what reads once writes a text that reads back the same.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/profile_json.hpp"
#include "hub/state_files.hpp"
#include "profiles/store_file.hpp"
#include "records/interrupted_job.hpp"
#include "support/language_scope.hpp"
#include "system/fuzz_support.hpp"
#include "usage/counter_file.hpp"
#include "usage/journal_file.hpp"

namespace vemro {
namespace {

// A profile with something in every list: zones, macros, positions, a
// tool setter, notes with non-ASCII text, a network connection.
profiles::DeviceProfile rich_profile() {
  // The built-in profile supplies the fields not set here, so this sample differs from the plain
  // built-in one only in what follows.
  profiles::DeviceProfile profile = profiles::DeviceProfile::builtin_3018();
  profile.id = "atelier-1";
  profile.name = "Fraiseuse « atelier »";
  profile.spindle_rpm_max = 24000;
  // The newline inside the macro text has to be written as an escape in JSON, which puts an escape
  // sequence in the sample for the mutator to damage.
  profile.macros.push_back({"Parking", "G53 G0 Z-1\nG53 G0 X-5 Y-5", std::string("Ctrl+P")});
  profiles::KeepOutZone zone;
  zone.name = "étau";
  zone.top = -10.5;
  zone.top_reference = 0;
  profile.keep_out.push_back(zone);
  profile.notes = "courroie changée le 3 mars\n";
  profile.job_checklist = {"aspiration", "lunettes"};
  return profile;
}

std::vector<std::string> json_tokens() {
  // These are added to a copy of the shared tokens. They aim at what breaks a text reader: an
  // escaped NUL, half of a surrogate pair, a lone backslash, a byte that is never valid UTF-8, and
  // openings that are nested but never closed.
  std::vector<std::string> tokens = fuzz::kJsonTokens;
  tokens.insert(tokens.end(), {"\\u0000", "\\ud800", "\\", "\"id\":", "\"connection\":", "\"keep_out\":", "\"macros\":",
                               "\"work_area\":", "\xC3\xA9", "\xFF", "[[[[[[[[", "{\"a\":{\"a\":"});
  return tokens;
}

// Runs the door and reports its rounds.
void run_door(std::string_view door, std::uint64_t seed, std::vector<std::string> samples, const fuzz::Check& check,
              std::vector<std::string> tokens = json_tokens()) {
  const fuzz::Budget budget = fuzz::Budget::of_door(seed, 1.0);
  // The mutator is seeded from the budget, not from the argument directly. The samples are moved
  // away here, so their number must later be asked of the mutator.
  fuzz::Mutator mutator(std::move(samples), std::move(tokens), budget.seed);
  const fuzz::Rounds rounds = fuzz::run(door, budget, mutator, check);
  // A check answers with an empty string when the input passes. Comparing the text with "" makes a
  // failing test print what went wrong.
  EXPECT_EQ(rounds.failure, "");
  // Guards against a door that passes because almost nothing ran: with three samples, at least
  // four rounds are needed.
  EXPECT_GT(rounds.count, static_cast<int>(mutator.samples().size())) << door;
  std::cout << "[ fuzz ] " << door << ": " << rounds.count << " inputs\n";
}

TEST(FuzzFiles, MachineFileAndProfileText) {
  vemro::testing::LanguageScope english("en");
  // All three readers in the check get inputs grown from all three samples, so the file readers
  // also meet the API form and the PUT reader also meets the file form.
  const std::vector<std::string> samples = {codec::machine_file_text(profiles::DeviceProfile::builtin_3018()),
                                            codec::machine_file_text(rich_profile()),
                                            codec::api_value(rich_profile()).dump()};
  run_door("machine.json", 3202, samples, [](const std::string& input) -> std::string {
    // Both readers get the same bytes and must agree on accepting or refusing them. Only that
    // verdict is compared, not the values they read.
    const auto read = codec::read_machine_file(input);
    const auto parsed = state_files::parse_machine_file(input);
    if (read.has_value() != parsed.has_value()) return "the two readers of machine.json disagree";
    if (!parsed && parsed.error().empty()) return "an empty error";
    if (read) {
      // Values are compared rather than texts, because an accepted input may differ from the
      // written form in spacing or key order and still be right.
      const auto again = codec::read_machine_file(codec::machine_file_text(*read));
      if (!again)
        return "a profile read from the file does not read back: " +
               std::string(codec::machine_file_error_text(again.error()));
      // An empty macro list is written without its key, and reads back as
      // the default macros.
      profiles::DeviceProfile expected = *read;
      if (expected.macros.empty()) expected.macros = profiles::DeviceProfile::defaults().macros;
      if (!(*again == expected)) {
        return "a profile read from the file reads back changed: " + codec::api_value(expected).dump() + "\nbecomes\n" +
               codec::api_value(*again).dump();
      }
    }
    // Runs for every input that passed the checks above, including those both file readers
    // refused. An accepted text is not examined further; a refusal must explain itself.
    const auto put = codec::profile_from_put_body(input);
    if (!put && put.error().empty()) return "an empty error for a PUT text";
    return {};
  });
}

TEST(FuzzFiles, StoreFile) {
  nlohmann::json store = {{"format", "vemro-machines"}, {"format_version", 1}, {"active", "atelier-1"}};
  // The elements are objects, not pairs of a string and a value, so the braces build a JSON array,
  // and the next line can index it by number.
  store["devices"] = {codec::api_value(rich_profile()), codec::api_value(profiles::DeviceProfile::builtin_3018())};
  store["devices"][1]["id"] = "atelier-1";  // a repeated id
  // The same document in compact and indented form, so that changes also fall on line breaks and
  // indentation.
  run_door("store file", 3203, {store.dump(), store.dump(2)}, [](const std::string& input) -> std::string {
    const auto file = profiles::StoreFile::parse(input);
    if (file) {
      for (const auto& profile : file->store.devices) {
        if (profile.id.empty()) return "a profile without an id";
      }
    } else if (file.error().reason == profiles::StoreError::Reason::message && file.error().text.empty()) {
      // Only the reason "message" must bring a text; an error with another reason passes even if
      // its text is empty.
      return "a reading error without a text";
    }
    return {};
  });
}

TEST(FuzzFiles, InterruptedJobRecord) {
  vemro::testing::LanguageScope english("en");
  station::InterruptedJob job;
  job.heights = station::JobHeights{5, 0, 300};
  job.file = "pièce.nc";
  job.gcode = "G0 X1\nG1 X2 F100\nM30\n";
  job.tools = {{1, "fraise 3 mm", 3}, {2, "", 6.35}};
  // Agrees with the three lines of G-code above; with two acknowledged, the job stops before its
  // last line.
  job.total = 3;
  job.acked = 2;
  job.last_write_ms = 12'345;
  // One record without a reason and one with it, so both states of the optional value are among
  // the samples.
  const std::vector<std::string> samples = {station::InterruptedJob::write(job, std::nullopt),
                                            station::InterruptedJob::write(job, "alarm 2")};
  run_door("job.json", 3204, samples, [&](const std::string& input) -> std::string {
    // The G-code is handed in beside the record and stays the same each round, so a damaged record
    // is also read against a text it no longer matches.
    const auto read = station::InterruptedJob::read(input, job.gcode, std::nullopt);
    if (!read) return {};
    if (!read->summary) return "a record read without its summary";
    // The second read gets the reason, G-code and executed value that came out of the first, so a
    // difference can only come from writing and reading. The summary is dereferenced here, which
    // is why its presence is tested first.
    const auto again = station::InterruptedJob::read(station::InterruptedJob::write(*read, read->summary->reason),
                                                     read->gcode, read->executed);
    if (!again) return "a record read from the file does not read back";
    if (!(again->summary == read->summary)) return "a record read from the file reads back changed";
    // Lines count from 1, and one past the end is allowed: for three lines, 1 to 4 pass, while 0
    // and 5 fail.
    if (read->summary->suggested_line < 1 || read->summary->suggested_line > read->summary->line_count + 1) {
      return "a suggested line outside the G-code: " + std::to_string(read->summary->suggested_line);
    }
    return {};
  });
}

TEST(FuzzFiles, UsageCounterAndJournal) {
  usage::MachineUsage counter = usage::MachineUsage::fresh("2026-12-14");
  // The half second makes the sample carry a fraction, not only whole numbers.
  counter.machine_s = 3600.5;
  counter.spindle_s = 1800;
  run_door("usage counter", 3205, {usage::counter_text(counter)}, [](const std::string& input) -> std::string {
    const auto read = usage::parse_counter(input);
    if (!read) return {};
    const auto again = usage::parse_counter(usage::counter_text(*read));
    if (!again) return "a counter read from the file does not read back";
    if (!(*again == *read)) return "a counter read from the file reads back changed";
    return {};
  });

  usage::JournalEntry start;
  // Too large for 32 bits, so the sample exercises a job number that needs a 64-bit integer.
  start.job = 1'765'000'000'000;
  start.time = "2026-12-14T10:00:00.000Z";
  start.file = "pièce.nc";
  start.machine = "3018";
  start.lines = 120;
  start.estimate_s = 600;
  // Copying the start entry gives both the same job, file and machine; only the fields set below
  // differ.
  usage::JournalEntry end = start;
  end.event = usage::JournalEvent::End;
  end.lines_done = 60;
  end.duration_s = 300.25;
  end.code = 2;
  end.detail = "alarme 2";
  const std::string journal = usage::journal_line(start) + "\n" + usage::journal_line(end) + "\n";
  run_door("usage journal", 3206, {journal}, [](const std::string& input) -> std::string {
    int entries = 0;
    std::string failure;
    const auto read = usage::visit_journal_bytes(input, [&](usage::JournalEntry& entry) {
      ++entries;
      const std::string line = usage::journal_line(entry);
      const auto again = usage::parse_journal_line(line);
      // The visitor cannot end the round itself, so the first failure is kept for the check to
      // return, and later entries do not overwrite it.
      if (failure.empty() && !(again && *again == entry)) failure = "an entry that does not read back: " + line;
    });
    // Tested before the result of the visit, so a bad entry counts even when the visit as a whole
    // ends in an error.
    if (!failure.empty()) return failure;
    // The last line may lack its newline, hence the one added: two newlines allow up to three
    // entries.
    if (read && entries > static_cast<int>(std::count(input.begin(), input.end(), '\n')) + 1) {
      return "more entries than lines";
    }
    return {};
  });
}

}  // namespace
}  // namespace vemro
