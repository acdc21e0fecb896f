/*
 * Cuts a job's text into lines and notes, in the same pass, which kinds of byte each line holds. A
 * table built at compile time classes one byte; with SSE2, classify() does it for sixteen at once.
 * Whole blocks go through the masks and the remainder through the table, so the two must agree on
 * each byte.
 */
#include "checks/line_scan.hpp"

#include <array>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "checks/preflight_lines.hpp"
#include "checks/preflight_screen.hpp"

namespace vemro::preflight {
namespace {

// A third bit beside the two of LineBytes; next() stops before adding it to what it has seen, so
// it stays within the table.
constexpr uint8_t kLineEnd = 4;

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    if (!realtime_plain_byte(byte)) table[byte] |= kRealtimeBytes;
    if (is_line_end(static_cast<char>(byte))) table[byte] |= kLineEnd;
  }
  for (const unsigned char c : {'(', ')', ';'}) table[c] |= kCommentBytes;
  return table;
}();

#if defined(__SSE2__)
// The bytes of `v` of each kind, one bit a byte.
struct Masks {
  unsigned ends;
  unsigned comments;
  unsigned realtime;
};

Masks classify(__m128i v) {
  const auto is = [v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i ends = _mm_or_si128(is('\n'), is('\r'));
  const __m128i comments = _mm_or_si128(_mm_or_si128(is('('), is(')')), is(';'));
  // Signed bytes: below 0x20 are the control bytes and those from 0x80 on.
  const __m128i outside = _mm_andnot_si128(is('\t'), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  // Line ends, being control bytes, are set here too; next() masks them off.
  const __m128i realtime =
      _mm_or_si128(_mm_or_si128(outside, is('\x7F')), _mm_or_si128(_mm_or_si128(is('!'), is('~')), is('?')));
  return {static_cast<unsigned>(_mm_movemask_epi8(ends)), static_cast<unsigned>(_mm_movemask_epi8(comments)),
          static_cast<unsigned>(_mm_movemask_epi8(realtime))};
}

uint8_t kinds(const Masks& m, unsigned keep) {
  return static_cast<uint8_t>(((m.comments & keep) != 0 ? kCommentBytes : 0) |
                              ((m.realtime & keep) != 0 ? kRealtimeBytes : 0));
}
#endif

}  // namespace

bool LineScanner::next(ScannedLine& line) {
  if (rest_.empty()) return false;
  const char* const data = rest_.data();
  const std::size_t size = rest_.size();
  std::size_t end = 0;
  uint8_t seen = 0;
  bool found = false;
#if defined(__SSE2__)
  for (; end + 16 <= size; end += 16) {
    const Masks m = classify(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + end)));
    if (m.ends != 0) {
      const int first = __builtin_ctz(m.ends);
      // A line end at byte 5 gives the mask 31, bits 0 to 4: bytes from the line end on belong to
      // later lines.
      seen |= kinds(m, (1u << first) - 1);
      end += static_cast<std::size_t>(first);
      found = true;
      break;
    }
    seen |= kinds(m, 0xFFFF);
  }
#endif
  for (; !found && end < size; ++end) {
    const uint8_t c = kByteClass[static_cast<unsigned char>(data[end])];
    if ((c & kLineEnd) != 0) break;
    seen |= c;
  }
  line = ScannedLine{rest_.substr(0, end), seen};
  // line_end_size() reads rest_ before it is shortened; at the end of the text there is no line
  // end to drop.
  rest_.remove_prefix(end == size ? size : end + line_end_size(rest_, end));
  return true;
}

}  // namespace vemro::preflight
