#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "checks/job_program.hpp"
#include "machine/board_file_tools.hpp"

namespace vemro::machine {

// The file that a board running files itself gets for a job. What GRBL
// does at a stop and at the program's end the board says its own way
// (BoardFileTools' pause and end codes): a stop's line becomes the board's
// pause, after whatever else the line holds, a program end the board's
// end, and an optional stop that is not honoured loses its M1, which the
// board would take as the end. Every line gets its motion word.
struct BoardFileText {
  std::string content;
  // Where each line of the job's text starts in the content (0-based).
  std::vector<std::uint64_t> line_offsets;
  // Where the file stands once the board has read a stop's pause, by the
  // index of the stop's placeholder line in the program.
  std::map<std::uint64_t, std::uint32_t> pauses;
};

BoardFileText board_file_text(std::string_view text, const JobProgram* program, const BoardFileTools& tools);

}  // namespace vemro::machine
