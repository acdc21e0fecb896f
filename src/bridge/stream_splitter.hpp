#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/translation.hpp"

// How a translator cuts the GRBL stream that the driver writes: real-time
// bytes, lines, and whole files handed over in an in-band frame.
//
// The frame: STX (0x02), the file name (UTF-8, neither US nor LF), US
// (0x1F), the content length in decimal digits, LF, then exactly that many
// content bytes of any value. Nothing ends it: the byte after the content
// belongs to the ordinary stream again.
namespace vemro::bridge {

struct StreamItem {
  // A byte acted on at once: 0x18, 0x19, '!', '?', '~' or 0x80 and above,
  // met outside a double-quoted string.
  struct RealTime {
    unsigned char byte = 0;
    bool operator==(const RealTime&) const = default;
  };
  // One line, without its end, trimmed; never empty.
  struct Line {
    std::string text;
    bool operator==(const Line&) const = default;
  };
  // One framed file.
  struct File {
    std::string name;
    std::string content;
    bool operator==(const File&) const = default;
  };

  using Kind = std::variant<RealTime, Line, File>;
  Kind kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  bool operator==(const StreamItem&) const = default;
};

// The splitter's state, kept for a translator's whole life: a line, a
// quoted string or a frame may arrive over any number of calls.
class StreamSplitter {
 public:
  // A frame's content is collected as it arrives, with at most this much
  // reserved up front: a stray STX followed by a huge length must not
  // claim memory that no byte will fill.
  static constexpr std::size_t kMaxReserve = 1024 * 1024;
  // The largest job the hub queues.
  static constexpr std::uint64_t kLargestJob = 64ull * 1024 * 1024;
  // The largest content a frame may announce: the largest job once its
  // motion is made explicit for the board, so that the frame of any job
  // the hub queues is taken whole. The driver refuses a larger file before
  // it writes its frame; a larger announced length, which only a stray STX
  // can bring, reads as 0 like an unreadable one.
  static constexpr std::uint64_t kMaxContent = explicit_motion_bound(kLargestJob);

  // Every byte in order; the items completed by these bytes, in stream order.
  std::vector<StreamItem> split(std::string_view bytes);

 private:
  enum class Mode : std::uint8_t { Line, FileHeader, FileBody };

  void line_byte(unsigned char byte, std::vector<StreamItem>& items);
  void end_line(std::vector<StreamItem>& items);
  void end_header(std::vector<StreamItem>& items);
  void emit_file(std::vector<StreamItem>& items);

  Mode mode_ = Mode::Line;
  std::uint64_t announced_ = 0;
  std::string header_;
  std::string file_name_;
  std::string file_content_;
  std::string line_;
  bool in_quote_ = false;
};

// split() as a free function, the form the translators call.
std::vector<StreamItem> split_outgoing(StreamSplitter& splitter, std::string_view bytes);

// The frame of one file, built in one buffer.
std::string encode_file_frame(std::string_view name, std::string_view content);

}  // namespace vemro::bridge
