#include "gcode/gcode_words.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/ascii_case.hpp"
#include "base/saturating_cast.hpp"
#include "gcode/blank.hpp"
#include "gcode/gcode_text.hpp"

namespace vemro::gcode {
namespace {

// Replaces each quoted string: a '0' for the string, preceded by a 'P' unless
// a letter was written just before it (so that it reads as a word value).
// False for a string left open.
bool replace_strings(std::string_view text, std::string& out) {
  out.clear();
  bool in_string = false;
  for (char c : text) {
    if (in_string) {
      if (c == '"') {
        out.push_back('0');
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      if (out.empty() || !base::is_ascii_letter(static_cast<unsigned char>(out.back()))) out.push_back('P');
      continue;
    }
    out.push_back(c);
  }
  return !in_string;
}

// The scratch texts of the rare lines: those with a quoted string, and
// numbers with blanks inside. Kept per thread so that they stop allocating.
std::string& quoted_scratch() {
  thread_local std::string scratch;
  return scratch;
}

std::string& number_scratch() {
  thread_local std::string scratch;
  return scratch;
}

bool number_char(unsigned char c) { return base::is_ascii_digit(c) || c == '.'; }

// Index of the first character at or after `at` that is not white space.
size_t skip_blanks(std::string_view s, size_t at) {
  while (at < s.size()) {
    const size_t run = blank_run(s, at);
    if (run == 0) break;
    at += run;
  }
  return at;
}

// Reads a collected number of any length: digits and points, a sign first.
bool read_number(std::string_view digits, double& value) {
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return false;
  if (negative) value = -value;
  return true;
}

// The number of a word whose characters are split by blanks ("X 1 0"):
// gathered from `begin` into the scratch text and read. `i` is at the first
// character after the blanks that follow the first run; it moves past the
// number.
bool read_split_number(std::string_view s, size_t begin, size_t end, size_t& i, double& value) {
  std::string& gathered = number_scratch();
  gathered.assign(s.substr(begin, end - begin));
  while (i < s.size() && number_char(static_cast<unsigned char>(s[i]))) {
    gathered.push_back(s[i]);
    i = skip_blanks(s, i + 1);
  }
  return read_number(gathered, value);
}

// Reads words until the end of `s`. The number of a word is read as it is
// scanned: with at most 15 digits they form an exact integer below 2^53, and
// one division by an exact power of ten is correctly rounded, the value that
// the full reader gives, found much faster. Longer numbers take the full
// reader.
bool tokenise(std::string_view s, std::vector<Word>& words) {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const size_t n = s.size();
  size_t i = skip_blanks(s, 0);
  while (i < n) {
    auto letter = static_cast<unsigned char>(s[i]);
    if (letter >= 'a' && letter <= 'z') letter = static_cast<unsigned char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return false;
    i = skip_blanks(s, i + 1);

    const size_t begin = i;
    const bool negative = i < n && s[i] == '-';
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    // Digits and at most one point, scanned in one tight loop.
    const char* const first = s.data() + i;
    const char* const last = s.data() + n;
    const char* p = first;
    const char* point = nullptr;
    uint64_t mantissa = 0;  // wraps for long numbers, which do not use it
    for (; p < last; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (digit < 10) {
        mantissa = mantissa * 10 + digit;
      } else if (*p == '.' && point == nullptr) {
        point = p;
      } else {
        break;
      }
    }
    i += static_cast<size_t>(p - first);
    const auto count = static_cast<size_t>(p - first) - (point != nullptr);
    const auto decimals = point != nullptr ? static_cast<size_t>(p - point - 1) : 0;
    const size_t end = i;
    i = skip_blanks(s, i);

    Word word{letter, 0};
    if (i < n && number_char(static_cast<unsigned char>(s[i]))) {
      if (!read_split_number(s, begin, end, i, word.value)) return false;
    } else if (count == 0) {
      return false;
    } else if (count <= 15) {
      word.value = static_cast<double>(mantissa);
      if (decimals > 0) word.value /= kPowersOfTen[decimals];
      if (negative) word.value = -word.value;
    } else if (!read_number(s.substr(begin, end - begin), word.value)) {
      return false;
    }
    words.push_back(word);
  }
  return true;
}

}  // namespace

uint32_t Word::code() const { return base::saturating_cast<uint32_t>(std::floor(std::fabs(value))); }

uint32_t Word::sub_code() const {
  const double magnitude = std::fabs(value);
  return base::saturating_cast<uint32_t>(std::round((magnitude - std::floor(magnitude)) * 10));
}

bool Word::is(char32_t wanted_letter, uint32_t wanted_code, uint32_t wanted_sub_code) const {
  return letter == wanted_letter && code() == wanted_code && sub_code() == wanted_sub_code;
}

std::string Word::text() const {
  std::string out(1, static_cast<char>(letter));
  append_number(out, value);
  return out;
}

bool parse_words(std::string_view line, std::vector<Word>& words) {
  words.clear();
  const std::string_view text = trim_blanks(line);
  if (text.empty() || text.front() == '$') return true;
  if (tokenise(text, words)) return true;
  // A quote can never be read as a word, so only a line that failed can
  // hold one: such lines are read again with their strings replaced.
  words.clear();
  if (std::memchr(text.data(), '"', text.size()) != nullptr) {
    std::string& replaced = quoted_scratch();
    if (replace_strings(text, replaced) && tokenise(replaced, words)) return true;
    words.clear();
  }
  return false;
}

std::optional<std::vector<Word>> parse_words(std::string_view line) {
  std::vector<Word> words;
  if (!parse_words(line, words)) return std::nullopt;
  return words;
}

}  // namespace vemro::gcode
