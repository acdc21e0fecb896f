#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The inner loops of string reading, many bytes at a time: the run of
// bytes that a JSON string holds as they are (printable ASCII but '"' and
// '\\'), which anything else (a quote, a backslash, a control byte or the
// first byte of a multi-byte character) ends and leaves to the scanner; and
// the string's closing quote, by which its output is sized. Not for use
// outside src/json.
namespace vemro::json::detail {

// Both are found 16 bytes at a time with SSE2 (always present on x86-64),
// or 8 at a time in a plain 64-bit word elsewhere. A copying reader writes
// whole steps, so its output needs this many bytes to spare past the run.
inline constexpr std::size_t kRunSlack = 16;

// The bytes a run holds, one at a time.
inline constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// Flags the bytes of x (read little-endian) that end a run. Bytes above a
// flagged one may be flagged wrongly; the lowest flag is exact.
inline std::uint64_t word_special_bytes(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
  return below_space | zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\')) | (x & kHighs);
}

// The last bytes, fewer than a step, one at a time.
template <bool kCopy>
std::size_t run_tail(const unsigned char* start, const unsigned char* p, const unsigned char* end, unsigned char* dst) {
  while (p < end && kPlain[*p]) {
    if constexpr (kCopy) dst[p - start] = *p;
    ++p;
  }
  return static_cast<std::size_t>(p - start);
}

// The portable path: the length of the run that starts at p, copied to dst
// (which has kRunSlack bytes to spare) when kCopy.
template <bool kCopy>
std::size_t plain_run_words(const unsigned char* p, const unsigned char* end, unsigned char* dst) {
  const unsigned char* const start = p;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (kCopy) std::memcpy(dst + (p - start), &word, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    if (const std::uint64_t special = word_special_bytes(word); special != 0) {
      return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(special) / 8);
    }
    p += 8;
  }
  return run_tail<kCopy>(start, p, end, dst);
}

#if defined(__SSE2__)
template <bool kCopy>
[[gnu::always_inline]] inline std::size_t plain_run_sse2(const unsigned char* p, const unsigned char* end,
                                                         unsigned char* dst) {
  const unsigned char* const start = p;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (p - start)), block);
    // Compared as signed bytes, those from 0x80 up are below the space too.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                         _mm_cmplt_epi8(block, space));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
      return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
  return run_tail<kCopy>(start, p, end, dst);
}
#endif

// The widest path this machine has.
template <bool kCopy>
[[gnu::always_inline]] inline std::size_t plain_run(const unsigned char* p, const unsigned char* end,
                                                    unsigned char* dst) {
#if defined(__SSE2__)
  return plain_run_sse2<kCopy>(p, end, dst);
#else
  return plain_run_words<kCopy>(p, end, dst);
#endif
}

// True when the quote at q is escaped: an odd run of backslashes, which
// starts no earlier than the string's first byte, stands before it. A
// backslash can only follow a byte other than itself as the start of an
// escape, so the run pairs off from its first byte.
inline bool escaped_quote(const unsigned char* start, const unsigned char* q) {
  const unsigned char* b = q;
  while (b > start && b[-1] == '\\') --b;
  return (q - b) % 2 == 1;
}

// The closing quote of the string whose first byte is at p, or end when it
// has none. The portable path asks memchr for each quote.
inline const unsigned char* closing_quote_memchr(const unsigned char* p, const unsigned char* end) {
  for (const unsigned char* q = p; q < end;) {
    const auto* quote = static_cast<const unsigned char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
    if (quote == nullptr) break;
    if (!escaped_quote(p, quote)) return quote;
    q = quote + 1;
  }
  return end;
}

#if defined(__SSE2__)
// Two blocks a step; inline, so that a string with many escaped quotes
// costs no call for each.
inline const unsigned char* closing_quote_sse2(const unsigned char* p, const unsigned char* end) {
  const unsigned char* const start = p;
  const __m128i quote = _mm_set1_epi8('"');
  const auto quotes = [&](const unsigned char* at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, quote)));
  };
  for (; end - p >= 32; p += 32) {
    for (unsigned mask = quotes(p) | quotes(p + 16) << 16; mask != 0; mask &= mask - 1) {
      const unsigned char* q = p + std::countr_zero(mask);
      if (!escaped_quote(start, q)) return q;
    }
  }
  for (; p < end; ++p) {
    if (*p == '"' && !escaped_quote(start, p)) return p;
  }
  return end;
}
#endif

inline const unsigned char* closing_quote(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  return closing_quote_sse2(p, end);
#else
  return closing_quote_memchr(p, end);
#endif
}

}  // namespace vemro::json::detail
