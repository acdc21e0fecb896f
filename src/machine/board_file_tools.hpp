#pragma once

#include <functional>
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

  explicit operator bool() const { return make_motion_explicit && encode_file_frame; }
};

}  // namespace vemro::machine
