#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "usage/usage_report.hpp"

// The usage report as clients receive it, and its making from a machine's
// files.
namespace vemro::usage {

// The report as a value tree (keys in byte order): since, machine_h,
// spindle_h, reminders, tasks and tools; reals that are not finite null,
// a tool without a limit with limit_h null.
json::Value report_value(const UsageReport& report);

// What a report needs of a machine's link.
struct ReportSource {
  std::optional<std::filesystem::path> counter_file;    // none without a data folder
  std::optional<std::filesystem::path> journal_folder;  // likewise
  std::string machine_name;                             // the profile's name: only journal lines of this device count
  bool is_virtual = false;
};

struct ReportAnswer {
  json::Value report;                         // with "is_virtual"
  std::optional<std::string> notice;          // an unreadable counter file was set aside
  std::optional<std::string> journal_notice;  // journal lines that did not read were skipped
};

// The counter (a fresh one in memory without a counter file) and the
// journal lines whose device is the machine's name, as a report. Fails only
// when the counter file cannot be read ("counter: cannot read ({})"); a
// journal that cannot be read counts as empty, and its lines that do not
// read are skipped.
std::expected<ReportAnswer, std::string> read_report(const ReportSource& source);

}  // namespace vemro::usage
