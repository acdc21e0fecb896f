#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace vemro::machine {

// What the driver needs of the translators to hand a job to a board that
// runs files itself (Duet boards): the job rewritten with its motion word on
// every line, and the in-band frame that the board's transport recognises
// and stores as a file. The translators provide them; without them such a
// board cannot take jobs.
struct BoardFileTools {
  std::function<std::string(std::string_view job_text)> make_motion_explicit;
  std::function<std::string(std::string_view name, std::string_view content)> encode_file_frame;
  // The largest content a frame may carry: the translator would not read a
  // larger frame as the file it is.
  std::uint64_t max_content = std::numeric_limits<std::uint64_t>::max();
  // What the board's files hold in place of a GRBL program's stop that
  // waits for the operator (a program stop, a manual tool change), and of
  // its end; empty: those lines go as they are. The resume code sets a
  // file paused so going again, in its turn among the lines.
  std::string pause_code{};
  std::string end_code{};
  std::string resume_code{};

  explicit operator bool() const { return make_motion_explicit && encode_file_frame; }
};

}  // namespace vemro::machine
