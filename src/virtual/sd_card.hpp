#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// The simulated SD card: the files a set-up puts on it and the program that
// runs from it.
namespace vemro::virt {

struct SdFile {
  std::string name;
  std::string content;

  bool operator==(const SdFile&) const = default;
};

// A program being run from the card.
struct SdJob {
  std::string name;               // "/" and the file name
  std::deque<std::string> lines;  // lines not yet handed to the line executor
  size_t total_lines = 0;
};

// The two demonstration files: "essai-carte-sd.nc" (a 20 mm square) and
// "grand-carre.nc" (60 mm), each cut 0.5 mm deep at 8000 rpm.
std::vector<SdFile> demo_sd_files();

// The listing line of a file: "[FILE:/name|SIZE:bytes]" for "$F", with
// the card's folder in front ("/sd") for FluidNC's "$SD/List".
std::string file_list_line(const SdFile& file, std::string_view folder = "");

// The file that "$F=name" asks for: leading "/" ignored on both sides,
// ASCII letters compared without case. Null when none matches.
const SdFile* find_sd_file(const std::vector<SdFile>& files, std::string_view requested);

// A job over the file's lines, cut at every line feed.
SdJob start_sd_job(const SdFile& file);

}  // namespace vemro::virt
