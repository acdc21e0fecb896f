#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory.hpp"

namespace vemro::machine {

// A place where a job must stop before one of its lines: a tool change or a
// program stop (M0, or M1 when optional stops are honoured).
struct JobStop {
  enum Kind : std::uint8_t { ToolChange = 0, ProgramStop = 1 };

  Kind kind = ProgramStop;
  std::optional<std::uint32_t> tool;   // ToolChange: the tool to mount
  bool optional = false;               // ProgramStop: M1 rather than M0
  std::optional<std::string> comment;  // the first comment of the stop's line

  // "tool change: tool #2", "tool change", "program stop (M0)",
  // "optional stop (M1)", in the language of the moment.
  std::string describe() const;

  bool operator==(const JobStop&) const = default;
};

// A loaded job: the lines the controller will see, back to back in one
// text with a table of line ends, so that a job of millions of lines costs
// one text and 8 bytes a line. Each kept line remembers the line of the
// submitted text it comes from. A stop takes the place of an empty
// placeholder line, which is never sent. The text and the tables are sized
// once and backed by large pages, so that a job of 64 MiB loads with a few
// hundred page faults rather than twenty thousand.
class JobProgram {
 public:
  // Splits `text` into lines (a line feed, a carriage return and line feed,
  // or a lone carriage return ends a line), drops comments, blank lines and
  // "%" lines, and turns M6 (when `allow_tool_changes`), M0 and M1 (when
  // `allow_optional_stops`) into stops. Fails with "job too large" when the
  // line count or the kept text would pass `limit` (the 32-bit tables';
  // tests lower it rather than build texts of 4 GiB).
  static std::expected<JobProgram, std::string> load(std::string_view text, bool allow_tool_changes,
                                                     bool allow_optional_stops, std::uint64_t limit = kTableLimit);

  static constexpr std::uint64_t kTableLimit = 0xFFFFFFFFu;

  // Whether `load` keeps a line of `text`: false for a text of comments,
  // blank lines and "%" lines alone, which a start refuses as empty. Stops
  // at the first kept line and builds nothing.
  static bool keeps_a_line(std::string_view text);

  std::size_t line_count() const { return line_ends_.size(); }
  // The kept line at `index`, none past the end.
  std::optional<std::string_view> line(std::size_t index) const;
  // The 1-based line of the submitted text that the kept line comes from;
  // 0 past the end.
  std::uint32_t source_line(std::size_t index) const;
  std::span<const std::uint32_t> source_lines() const { return source_lines_; }
  // Stops by the index of their placeholder line.
  const std::map<std::uint32_t, JobStop>& stops() const { return stops_; }
  // The stop at `index`, when there is one.
  const JobStop* stop_at(std::size_t index) const;

 private:
  class Loader;

  template <class T>
  using LargeVector = std::vector<T, platform::LargeBufferAllocator<T>>;

  LargeVector<char> text_;
  LargeVector<std::uint32_t> line_ends_;
  LargeVector<std::uint32_t> source_lines_;
  std::map<std::uint32_t, JobStop> stops_;
};

}  // namespace vemro::machine
