/*
 * Builds the demonstration files of the simulated card, finds a requested file, prints its listing
 * line and cuts it into a job. Names are compared and printed without their leading slashes, so a
 * file stored as "/a.nc" or "a.nc" lists and runs alike. A lookup returns a pointer into the
 * caller's vector, valid only while that vector is unchanged, whereas a job copies the text it
 * needs.
 */
#include "virtual/sd_card.hpp"

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "i18n/trim.hpp"

namespace vemro::virt {

namespace {

std::string square_program(int side) {
  return fmt::format(
      "(Essai de la carte SD : carre de {0} mm)\n"
      "G21 G90 G94\n"
      "G0 Z5\n"
      "G0 X0 Y0\n"
      "M3 S8000\n"
      "G4 P1\n"
      "G1 Z-0.5 F300\n"
      "G1 X{0} F800\n"
      "G1 Y{0}\n"
      "G1 X0\n"
      "G1 Y0\n"
      "G0 Z5\n"
      "M5\n",
      side);
}

std::string_view without_leading_slashes(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return name;
}

}  // namespace

std::vector<SdFile> demo_sd_files() {
  return {{"essai-carte-sd.nc", square_program(20)}, {"grand-carre.nc", square_program(60)}};
}

std::string file_list_line(const SdFile& file, std::string_view folder) {
  return fmt::format("[FILE:{}/{}|SIZE:{}]", folder, without_leading_slashes(file.name), file.content.size());
}

const SdFile* find_sd_file(const std::vector<SdFile>& files, std::string_view requested) {
  std::string_view wanted = without_leading_slashes(i18n::trim(requested));
  for (const SdFile& file : files) {
    if (base::equals_ignoring_ascii_case(without_leading_slashes(file.name), wanted)) return &file;
  }
  return nullptr;
}

SdJob start_sd_job(const SdFile& file) {
  SdJob job;
  job.name = fmt::format("/{}", without_leading_slashes(file.name));
  std::string_view rest = file.content;
  for (;;) {
    size_t end = rest.find('\n');
    // Without a further line feed `end` is npos and substr takes the whole rest. Text after the
    // last feed counts even when empty, so the 13-line square program gives 14 lines.
    job.lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  job.total_lines = job.lines.size();
  return job;
}

}  // namespace vemro::virt
