#include "checks/job_program.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/saturating_cast.hpp"
#include "checks/preflight_lines.hpp"
#include "gcode/blank.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "i18n/text.hpp"

namespace vemro::machine {

namespace {

// What the line scanner needs to know of a byte. Most lines of a job hold
// no comment and no M or T word: they are kept without being parsed.
enum : std::uint8_t { kLineEnd = 1, kCommentStart = 2, kStopLetter = 4 };

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (preflight::is_line_end(static_cast<char>(c))) table[c] = kLineEnd;
  }
  table['('] = kCommentStart;
  table[';'] = kCommentStart;
  for (const unsigned char c : {'M', 'm', 'T', 't'}) table[c] = kStopLetter;
  return table;
}();

// The scanner copies a line to the kept text in blocks of this size, and may
// write up to a block past what it keeps.
constexpr std::size_t kBlock = 16;

std::string too_large() { return i18n::text_string("job trop grand", "job too large"); }

// One line as the scanner saw it: its length up to its line end (or the end
// of the text), and the classes of its bytes.
struct Scan {
  std::size_t length;
  std::uint8_t seen;
};

// The scan a byte at a time, from `at` on (the line started at `in`).
Scan scan_bytes(const char* in, const char* at, const char* last, char* out, std::uint8_t seen) {
  for (; at < last; ++at) {
    const std::uint8_t c = kByteClass[static_cast<unsigned char>(*at)];
    if (c & kLineEnd) break;
    seen |= c;
    out[at - in] = *at;
  }
  return {static_cast<std::size_t>(at - in), seen};
}

// The most entries the line tables can need for the text from `at` to
// `last`: one a line (each line end, a CR LF counting once, and one more),
// and one more for each M letter, as a line holding a stop (an M word) gives
// two. Counted a byte at a time.
std::size_t table_bound_bytes(const char* at, const char* last) {
  std::size_t count = 1;
  for (; at < last; ++at) {
    const char c = *at;
    count += c == '\n' || (c == '\r' && (at + 1 == last || at[1] != '\n')) || (c | 0x20) == 'm';
  }
  return count;
}

#if defined(__SSE2__)

// Scans the line that starts at `in` and copies it to `out`, a block at a
// time: the block holding the line end is copied whole. `out` must have room
// for the rest of the text and a block more.
Scan scan_line(const char* in, const char* last, char* out) {
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  const __m128i paren = _mm_set1_epi8('(');
  const __m128i semicolon = _mm_set1_epi8(';');
  const __m128i lower_case = _mm_set1_epi8(0x20);
  const __m128i m = _mm_set1_epi8('m');
  const __m128i t = _mm_set1_epi8('t');
  std::uint8_t seen = 0;
  const char* at = in;
  for (; last - at >= static_cast<std::ptrdiff_t>(kBlock); at += kBlock) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (at - in)), block);
    const auto ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, line_feed), _mm_cmpeq_epi8(block, carriage_return))));
    const auto comments = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, paren), _mm_cmpeq_epi8(block, semicolon))));
    // 'M' and 'm' (or 'T' and 't') are the only bytes that give 'm' (or 't')
    // with the lower-case bit set.
    const __m128i folded = _mm_or_si128(block, lower_case);
    const auto letters =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(folded, m), _mm_cmpeq_epi8(folded, t))));
    if (ends != 0) {
      const int end = std::countr_zero(ends);
      const unsigned before = (1u << end) - 1;
      if (comments & before) seen |= kCommentStart;
      if (letters & before) seen |= kStopLetter;
      return {static_cast<std::size_t>(at - in) + static_cast<std::size_t>(end), seen};
    }
    if (comments != 0) seen |= kCommentStart;
    if (letters != 0) seen |= kStopLetter;
  }
  return scan_bytes(in, at, last, out, seen);
}

// The same for the whole text, a block at a time.
std::size_t table_bound(std::string_view text) {
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  const __m128i lower_case = _mm_set1_epi8(0x20);
  const __m128i m = _mm_set1_epi8('m');
  const char* at = text.data();
  const char* const last = at + text.size();
  std::size_t count = 0;
  // Each byte adds at most one to its lane, which a compare gives as -1;
  // the lanes are summed before they could wrap. The next block is read one
  // byte on, so the whole block needs one byte more.
  while (last - at > static_cast<std::ptrdiff_t>(kBlock)) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && last - at > static_cast<std::ptrdiff_t>(kBlock); ++round, at += kBlock) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
      const __m128i returns = _mm_cmpeq_epi8(block, carriage_return);
      // A carriage return before a line feed ends no line of its own.
      const __m128i lone_returns = _mm_andnot_si128(_mm_cmpeq_epi8(next, line_feed), returns);
      const __m128i letters = _mm_cmpeq_epi8(_mm_or_si128(block, lower_case), m);
      lanes = _mm_sub_epi8(lanes, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, line_feed), lone_returns), letters));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
  return count + table_bound_bytes(at, last);
}

#else

// Without SIMD the scans go a byte at a time.
Scan scan_line(const char* in, const char* last, char* out) { return scan_bytes(in, in, last, out, 0); }

std::size_t table_bound(std::string_view text) { return table_bound_bytes(text.data(), text.data() + text.size()); }

#endif

// What a line keeps once its comments and blanks are gone; `kept_nothing`
// says whether that is nothing a controller runs.
std::string_view without_comments(std::string_view raw, std::string& buffer) {
  return raw.find_first_of("(;") == std::string_view::npos ? gcode::trim_blanks(raw)
                                                            : gcode::strip_comments(raw, buffer);
}

bool kept_nothing(std::string_view line) { return line.empty() || line == "%"; }

std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

}  // namespace

// One load: the kept text and the tables are written in place, their sizes
// set once from the submitted text. The kept text stays shorter than what
// has been read, but for stop lines whose words are written longer than
// they came ("X.5M0" keeps "X0.5"): `room` makes space for those.
class JobProgram::Loader {
 public:
  Loader(std::string_view text, bool allow_tool_changes, bool allow_optional_stops, std::uint64_t limit)
      : text_(text),
        allow_tool_changes_(allow_tool_changes),
        allow_optional_stops_(allow_optional_stops),
        limit_(std::min(limit, kTableLimit)) {}

  std::expected<JobProgram, std::string> run();

 private:
  // A line with a comment or an M or T letter.
  bool other_line(std::string_view raw, std::uint8_t seen, std::uint32_t source);
  // The stop of a line that holds one, with the words around it.
  bool stop_line(std::string_view raw, bool tool_change, bool has_m0, std::uint32_t source);
  // Appends one kept line; false when the text would pass the limit.
  bool keep(std::string_view line, std::uint32_t source);
  // The same for a line already written at the end of the kept text.
  bool keep_written(std::size_t length, std::uint32_t source);
  // Keeps room in the kept text for `length` more bytes, the rest of the
  // submitted text and a block.
  void room(std::size_t length);

  const std::string_view text_;
  const bool allow_tool_changes_;
  const bool allow_optional_stops_;
  const std::uint64_t limit_;
  JobProgram program_;
  std::size_t kept_bytes_ = 0;
  std::size_t kept_lines_ = 0;
  std::size_t next_ = 0;  // where the next line of the submitted text starts
  std::optional<std::uint32_t> last_tool_;
  std::optional<std::uint32_t> tool_at_last_change_;
  std::string stripped_;
  std::vector<gcode::Word> words_;
};

std::expected<JobProgram, std::string> JobProgram::Loader::run() {
  const std::size_t size = text_.size();
  program_.text_.resize(size + kBlock);
  const std::size_t lines = table_bound(text_);
  program_.line_ends_.resize(lines);
  program_.source_lines_.resize(lines);

  std::uint64_t number = 0;
  while (next_ <= size) {
    const std::size_t begin = next_;
    char* const out = program_.text_.data() + kept_bytes_;
    const Scan scan = scan_line(text_.data() + begin, text_.data() + size, out);
    const std::size_t end = begin + scan.length;
    // Past the end of the text this steps beyond `size` and ends the loop.
    next_ = end + preflight::line_end_size(text_, end);

    if (++number > limit_) return std::unexpected(too_large());
    const auto source = static_cast<std::uint32_t>(number);
    const std::string_view raw = text_.substr(begin, scan.length);
    if (scan.seen != 0) {
      if (!other_line(raw, scan.seen, source)) return std::unexpected(too_large());
      continue;
    }
    // A plain line: already copied, only trimmed.
    const std::string_view line = gcode::trim_blanks(raw);
    if (kept_nothing(line)) continue;
    if (line.data() != raw.data()) std::memmove(out, line.data(), line.size());
    if (!keep_written(line.size(), source)) return std::unexpected(too_large());
  }
  program_.text_.resize(kept_bytes_);
  program_.line_ends_.resize(kept_lines_);
  program_.source_lines_.resize(kept_lines_);
  return std::move(program_);
}

bool JobProgram::Loader::other_line(std::string_view raw, std::uint8_t seen, std::uint32_t source) {
  const std::string_view line =
      (seen & kCommentStart) ? gcode::strip_comments(raw, stripped_) : gcode::trim_blanks(raw);
  if (kept_nothing(line)) return true;
  if (line.front() == '$' || !(seen & kStopLetter) || !gcode::parse_words(line, words_)) return keep(line, source);

  bool has_m0 = false;
  bool has_m1 = false;
  bool has_m6 = false;
  for (const auto& word : words_) {
    if (word.letter == 'T') {
      last_tool_ = base::saturating_cast<std::uint32_t>(word.value);
    }
    has_m0 = has_m0 || word.is('M', 0);
    has_m1 = has_m1 || word.is('M', 1);
    has_m6 = has_m6 || word.is('M', 6);
  }
  const bool tool_change = allow_tool_changes_ && has_m6;
  const bool optional_stop = allow_optional_stops_ && has_m1;
  if (!tool_change && !has_m0 && !optional_stop) return keep(line, source);
  return stop_line(raw, tool_change, has_m0, source);
}

bool JobProgram::Loader::stop_line(std::string_view raw, bool tool_change, bool has_m0, std::uint32_t source) {
  const std::string rest = join_words(gcode::words_without_stops(words_));
  if (!rest.empty() && !keep(rest, source)) return false;

  JobStop stop;
  // An M0 after a new T word is how many programs ask for a manual tool
  // change: it is one.
  if (tool_change || (has_m0 && last_tool_ != tool_at_last_change_)) {
    stop.kind = JobStop::ToolChange;
    stop.tool = last_tool_;
    tool_at_last_change_ = last_tool_;
  } else {
    stop.kind = JobStop::ProgramStop;
    stop.optional = !has_m0;
  }
  if (const auto comment = gcode::first_comment(raw)) stop.comment = std::string(*comment);
  program_.stops_.emplace(static_cast<std::uint32_t>(kept_lines_), std::move(stop));
  return keep({}, source);
}

void JobProgram::Loader::room(std::size_t length) {
  const std::size_t rest = text_.size() - std::min(next_, text_.size());
  const std::size_t needed = kept_bytes_ + length + rest + kBlock;
  if (needed > program_.text_.size()) program_.text_.resize(needed + needed / 8);
}

bool JobProgram::Loader::keep(std::string_view line, std::uint32_t source) {
  room(line.size());
  if (!line.empty()) std::memcpy(program_.text_.data() + kept_bytes_, line.data(), line.size());
  return keep_written(line.size(), source);
}

bool JobProgram::Loader::keep_written(std::size_t length, std::uint32_t source) {
  const std::uint64_t end = std::uint64_t{kept_bytes_} + length;
  if (end > limit_) return false;
  if (kept_lines_ == program_.line_ends_.size()) {
    const std::size_t more = kept_lines_ + kept_lines_ / 8 + 64;
    program_.line_ends_.resize(more);
    program_.source_lines_.resize(more);
  }
  kept_bytes_ = static_cast<std::size_t>(end);
  program_.line_ends_[kept_lines_] = static_cast<std::uint32_t>(end);
  program_.source_lines_[kept_lines_] = source;
  ++kept_lines_;
  return true;
}

std::string JobStop::describe() const {
  if (kind == ToolChange) {
    if (tool) {
      return i18n::format("changement d'outil : outil n° {}", "tool change: tool #{}", *tool);
    }
    return i18n::text_string("changement d'outil", "tool change");
  }
  if (optional) return i18n::text_string("arrêt optionnel (M1)", "optional stop (M1)");
  return i18n::text_string("arrêt programmé (M0)", "program stop (M0)");
}

std::expected<JobProgram, std::string> JobProgram::load(std::string_view text, bool allow_tool_changes,
                                                        bool allow_optional_stops, std::uint64_t limit) {
  return Loader(text, allow_tool_changes, allow_optional_stops, limit).run();
}

bool JobProgram::keeps_a_line(std::string_view text) {
  // A carriage return ends a line as a line feed does; the empty line
  // between the two of a CR LF keeps nothing either way.
  std::string buffer;
  for (;;) {
    const std::size_t end = text.find_first_of("\r\n");
    if (!kept_nothing(without_comments(text.substr(0, end), buffer))) return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string_view> JobProgram::line(std::size_t index) const {
  if (index >= line_ends_.size()) return std::nullopt;
  const std::uint32_t begin = index == 0 ? 0 : line_ends_[index - 1];
  return std::string_view(text_.data() + begin, line_ends_[index] - begin);
}

std::uint32_t JobProgram::source_line(std::size_t index) const {
  return index < source_lines_.size() ? source_lines_[index] : 0;
}

const JobStop* JobProgram::stop_at(std::size_t index) const {
  if (index > kTableLimit) return nullptr;
  const auto found = stops_.find(static_cast<std::uint32_t>(index));
  return found == stops_.end() ? nullptr : &found->second;
}

}  // namespace vemro::machine
