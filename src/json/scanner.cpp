#include "json/scanner.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "base/utf8.hpp"
#include "json/string_scan.hpp"

namespace vemro::json::detail {

namespace {

constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The byte that a simple escape stands for, by the letter after the
// backslash; 0 for \u and for letters that are no escape.
constexpr auto kSimpleEscape = [] {
  std::array<unsigned char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

void put_utf8(unsigned char*& out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<unsigned char>(0xc0 | (cp >> 6));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out++ = static_cast<unsigned char>(0xe0 | (cp >> 12));
    *out++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3f));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3f));
  } else {
    *out++ = static_cast<unsigned char>(0xf0 | (cp >> 18));
    *out++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3f));
    *out++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3f));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3f));
  }
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a number too large or too small for a double is too small:
// its first significant digit stands below the units even after its
// exponent is applied, so it reads as zero.
bool underflows(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  const long long magnitude =
      first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  return magnitude + exponent < 0;
}

}  // namespace

Found Number::found() const {
  switch (kind) {
    case Kind::Unsigned: return Found::of_unsigned(unsigned_value);
    case Kind::Signed: return Found::of_signed(signed_value);
    case Kind::Float: break;
  }
  return Found::of_float(float_value);
}

double Number::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(unsigned_value);
    case Kind::Signed: return static_cast<double>(signed_value);
    case Kind::Float: break;
  }
  return float_value;
}

Scanner::Scanner(std::string_view text)
    : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

int Scanner::peek_ws() {
  while (p_ < end_) {
    const unsigned char c = *p_;
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++p_;
  }
  return -1;
}

// The column counts the bytes of the line before `index`: the byte at
// index - 1 is at that column, and an index just after a line feed is
// column 0 of the next line.
Error Scanner::position_error(std::string_view message, std::size_t index) const {
  std::size_t line = 1;
  const unsigned char* line_start = begin_;
  const unsigned char* at = begin_ + index;
  for (const unsigned char* q = begin_; q < at;) {
    const auto* nl = static_cast<const unsigned char*>(std::memchr(q, '\n', at - q));
    if (nl == nullptr) break;
    ++line;
    line_start = nl + 1;
    q = nl + 1;
  }
  return Error{.message = std::string(message),
               .line = line,
               .column = static_cast<std::size_t>(at - line_start),
               .positioned = true};
}

Error Scanner::error(std::string_view message) const {
  return position_error(message, static_cast<std::size_t>(p_ - begin_));
}

Error Scanner::peek_error(std::string_view message) const {
  const auto size = static_cast<std::size_t>(end_ - begin_);
  return position_error(message, std::min(size, static_cast<std::size_t>(p_ - begin_) + 1));
}

Error Scanner::place(Error error) const {
  if (error.positioned) return error;
  Error at = position_error({}, static_cast<std::size_t>(p_ - begin_));
  at.kind = error.kind;
  at.message = std::move(error.message);
  return at;
}

Result<void> Scanner::ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) return std::unexpected(error(kEofValue));
    if (*p_++ != static_cast<unsigned char>(expected)) {
      return std::unexpected(error("expected ident"));
    }
  }
  return {};
}

Result<bool> Scanner::scan_number() {
  if (*p_ == '-') ++p_;
  if (p_ == end_) return std::unexpected(error(kEofValue));
  const unsigned char first = *p_++;
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_)) return std::unexpected(peek_error(kInvalidNumber));
  } else if (is_digit(first)) {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return std::unexpected(error(kInvalidNumber));
  }
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const unsigned char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    if (p_ == digits) return std::unexpected(peek_error(p_ < end_ ? kInvalidNumber : kEofValue));
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return std::unexpected(error(kEofValue));
    if (!is_digit(*p_++)) return std::unexpected(error(kInvalidNumber));
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  return is_float;
}

Result<Number> Scanner::number() {
  const unsigned char* start = p_;
  const bool negative = *p_ == '-';
  auto is_float = scan_number();
  if (!is_float) return std::unexpected(std::move(is_float.error()));
  if (!*is_float) {
    std::uint64_t value = 0;
    bool fits = true;
    for (const unsigned char* q = start + (negative ? 1 : 0); q < p_; ++q) {
      const unsigned digit = *q - '0';
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        fits = false;
        break;
      }
      value = value * 10 + digit;
    }
    if (fits && !negative) return Number{.kind = Number::Kind::Unsigned, .unsigned_value = value};
    // -0 is a float, as is a negative integer beyond 64 bits.
    if (fits && value != 0 && value <= (std::uint64_t{1} << 63)) {
      const auto signed_value = value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                  : -static_cast<std::int64_t>(value);
      return Number{.kind = Number::Kind::Signed, .signed_value = signed_value};
    }
  }
  double value = 0;
  const auto* first = reinterpret_cast<const char*>(start);
  const auto* last = reinterpret_cast<const char*>(p_);
  const auto r = std::from_chars(first, last, value);
  if (r.ec == std::errc::result_out_of_range) {
    if (!underflows(std::string_view(first, last))) {
      return std::unexpected(error("number out of range"));
    }
    value = negative ? -0.0 : 0.0;
  }
  return Number{.kind = Number::Kind::Float, .float_value = value};
}

Result<std::uint16_t> Scanner::hex_escape() {
  if (end_ - p_ < 4) {
    p_ = end_;
    return std::unexpected(error(kEofString));
  }
  int value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p_[i]);
    valid = valid && digit >= 0;
    value = value * 16 + digit;
  }
  p_ += 4;
  if (!valid) return std::unexpected(error(kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

// After the backslash. A \u escape of a leading surrogate must be followed
// by the escape of a trailing one; the pair is one character.
Result<void> Scanner::parse_escape(unsigned char*& out) {
  if (p_ == end_) return std::unexpected(error(kEofString));
  switch (*p_++) {
    case '"': *out++ = '"'; return {};
    case '\\': *out++ = '\\'; return {};
    case '/': *out++ = '/'; return {};
    case 'b': *out++ = '\b'; return {};
    case 'f': *out++ = '\f'; return {};
    case 'n': *out++ = '\n'; return {};
    case 'r': *out++ = '\r'; return {};
    case 't': *out++ = '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error(kInvalidEscape));
  }
  auto n = hex_escape();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n >= 0xdc00 && *n <= 0xdfff) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (*n < 0xd800 || *n > 0xdbff) {
    put_utf8(out, *n);
    return {};
  }
  for (const unsigned char expected : {'\\', 'u'}) {
    if (p_ == end_) return std::unexpected(error(kEofString));
    if (*p_++ != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto low = hex_escape();
  if (!low) return std::unexpected(std::move(low.error()));
  if (*low < 0xdc00 || *low > 0xdfff) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  put_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(*n) - 0xd800) << 10) + (*low - 0xdc00));
  return {};
}

// The output is sized once, so that a long string is never copied while
// it grows, to the most bytes the string can hold once its escapes are
// resolved: no escape is longer than its text. A string that ends within
// its first kMeasured bytes is sized to its closing quote. Measuring a
// longer one would cost a pass over it, so it gets room for the rest of
// the text instead (the pages it leaves untouched cost nothing), and is
// copied to its size afterwards in the rare case where that left more room
// unused than it filled. A buffer that can already take the rest of the
// text (a record read again) keeps its size.
Result<void> Scanner::string_into(std::string& out) {
  constexpr std::size_t kMeasured = std::size_t{64} << 10;
  const std::size_t old = out.size();
  const auto rest = static_cast<std::size_t>(end_ - p_);
  std::size_t room = rest;
  if (out.capacity() - old < rest + kRunSlack) {
    const unsigned char* limit = p_ + std::min(rest, kMeasured);
    const unsigned char* close = closing_quote(p_, limit);
    if (close < limit) room = static_cast<std::size_t>(close - p_);
  }
  Result<void> result = string_into(out, room);
  if (out.capacity() - out.size() > out.size() - old + kMeasured) out.shrink_to_fit();
  return result;
}

// Plain bytes are copied a whole step at a time before they are looked at.
Result<void> Scanner::string_into(std::string& out, std::size_t room) {
  const std::size_t old = out.size();
  Result<void> result;
  out.resize_and_overwrite(old + room + kRunSlack, [&](char* buffer, std::size_t) {
    auto* start = reinterpret_cast<unsigned char*>(buffer);
    unsigned char* dst = start + old;
    result = unescape<false>(dst);
    return result ? static_cast<std::size_t>(dst - start) : old;
  });
  return result;
}

// The scratch text keeps the room of the longest string it held. It is
// sized to the string's closing quote (no escape is shorter than what it
// stands for), and what it grows by is counted before it grows: a larger
// block, twice the old one at least, as the string takes it.
Result<std::string_view> Scanner::string_in_scratch() {
  const auto length = static_cast<std::size_t>(closing_quote(p_, end_) - p_);
  const std::size_t capacity = scratch_.capacity();
  if (length + kRunSlack > capacity) {
    const std::size_t grown = std::max(length + kRunSlack, 2 * capacity);
    if (auto r = charge_here(*this, text_cost(grown) - text_cost(scratch_)); !r) return std::unexpected(r.error());
  }
  scratch_.clear();
  if (auto r = string_into(scratch_, length); !r) return std::unexpected(std::move(r.error()));
  return std::string_view(scratch_);
}

Result<std::size_t> Scanner::string_in_place(char* text, std::size_t& length) {
  unsigned char* const start = reinterpret_cast<unsigned char*>(text) + (p_ - begin_);
  unsigned char* dst = start;
  if (auto r = unescape<true>(dst); !r) return std::unexpected(std::move(r.error()));
  length = static_cast<std::size_t>(dst - start);
  return static_cast<std::size_t>(start - reinterpret_cast<unsigned char*>(text));
}

// Copies the string's bytes to `out` (which has room for them, or, in
// place, is the string's own text: the output never passes the input),
// resolving escapes, up to and past the closing quote. The position is kept
// in a local between escapes, so that the loop does not wait on memory.
template <bool kInPlace>
Result<void> Scanner::unescape(unsigned char*& out) {
  const unsigned char* p = p_;
  const unsigned char* const end = end_;
  unsigned char* dst = out;
  bool bad_utf8 = false;  // reported once the string has ended
  Result<void> result;
  for (;;) {
    std::size_t run;
    if constexpr (kInPlace) {
      // A whole step written ahead would land on bytes not read yet.
      run = plain_run<false>(p, end, nullptr);
      if (dst != p) std::memmove(dst, p, run);
    } else {
      run = plain_run<true>(p, end, dst);
    }
    p += run;
    dst += run;
    if (p == end) {
      p_ = p;
      result = std::unexpected(error(kEofString));
      break;
    }
    const unsigned char c = *p;
    if (c == '\\') {
      if (end - p >= 2) {
        if (const unsigned char byte = kSimpleEscape[p[1]]; byte != 0) {
          *dst++ = byte;
          p += 2;
          continue;
        }
      }
      p_ = p + 1;
      result = parse_escape(dst);
      p = p_;
      if (!result) break;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = base::valid_utf8_length(p, end);
      bad_utf8 = bad_utf8 || n == 0;
      if (n == 0) n = 1;
      std::memmove(dst, p, n);
      dst += n;
      p += n;
      continue;
    }
    if (c == '"') {
      p_ = p + 1;
      if (bad_utf8) result = std::unexpected(error("invalid unicode code point"));
      break;
    }
    p_ = p;
    result = std::unexpected(error(kControlCharacter));
    break;
  }
  out = dst;
  return result;
}

Result<std::string_view> Scanner::string_view() {
  const unsigned char* start = p_;
  bool bad_utf8 = false;
  for (;;) {
    p_ += plain_run<false>(p_, end_, nullptr);
    if (p_ == end_ || *p_ < 0x80) break;
    const std::size_t n = base::valid_utf8_length(p_, end_);
    bad_utf8 = bad_utf8 || n == 0;
    p_ += n == 0 ? 1 : n;
  }
  if (p_ < end_ && *p_ == '"') {
    ++p_;
    if (bad_utf8) return std::unexpected(error("invalid unicode code point"));
    return std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - 1 - start));
  }
  // An escape (or an error): resolve it into the scratch buffer.
  p_ = start;
  return string_in_scratch();
}

// Bytes from 0x80 up are not checked here: a skipped string is only
// checked for its syntax.
Result<void> Scanner::skip_string() {
  for (;;) {
    p_ += plain_run<false>(p_, end_, nullptr);
    while (p_ < end_ && *p_ >= 0x80) ++p_;
    if (p_ == end_) return std::unexpected(error(kEofString));
    const unsigned char c = *p_;
    if (kPlain[c]) continue;
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c != '\\') return std::unexpected(error(kControlCharacter));
    ++p_;
    if (p_ == end_) return std::unexpected(error(kEofString));
    const unsigned char letter = *p_++;
    if (kSimpleEscape[letter] != 0) continue;
    if (letter != 'u') return std::unexpected(error(kInvalidEscape));
    if (auto n = hex_escape(); !n) return std::unexpected(std::move(n.error()));
  }
}

Error Scanner::invalid_type(std::string_view expected) {
  const int c = p_ < end_ ? *p_ : -1;
  Found found;
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      ++p_;
      if (auto r = ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !r) return r.error();
      found = c == 'n' ? Found::null() : Found::of(c == 't');
      break;
    case '"': {
      ++p_;
      auto text = string_in_scratch();
      if (!text) return text.error();
      found = Found::of_string(*text);
      break;
    }
    case '[': found = Found::sequence(); break;
    case '{': found = Found::map(); break;
    default: {
      if (c != '-' && (c < '0' || c > '9')) return peek_error(kExpectedValue);
      auto n = number();
      if (!n) return n.error();
      found = n->found();
      break;
    }
  }
  return place(json::invalid_type(found, expected));
}

namespace {

// Which bracket closes each open level of a skipped value, one bit a level
// (set for an object): the first 64 levels in a word of their own, deeper
// ones in a block of words taken from the heap as the nesting grows, twice
// as large each time. Each block is counted whole against the budget in
// force before it is taken, as the old one is still held while the words
// move: a value nested d levels deep counts d / 2 bytes at most, less than
// its own text.
class OpenBrackets {
 public:
  bool empty() const { return depth_ == 0; }
  bool object() const { return ((word(depth_ - 1) >> ((depth_ - 1) % 64)) & 1) != 0; }

  Result<void> push(bool object) {
    const std::size_t index = depth_ / 64;
    if (depth_ % 64 == 0 && index > deeper_.size()) {
      if (deeper_.size() == deeper_.capacity()) {
        const std::size_t words = deeper_.empty() ? 1 : 2 * deeper_.capacity();
        if (auto r = charge(heap_cost(words * sizeof(std::uint64_t))); !r) return r;
        deeper_.reserve(words);
      }
      deeper_.push_back(0);
    }
    std::uint64_t& bits = index == 0 ? first_ : deeper_[index - 1];
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    bits = object ? bits | bit : bits & ~bit;
    ++depth_;
    return {};
  }
  void pop() { --depth_; }

 private:
  std::uint64_t word(std::size_t level) const { return level < 64 ? first_ : deeper_[level / 64 - 1]; }

  std::size_t depth_ = 0;
  std::uint64_t first_ = 0;
  std::vector<std::uint64_t> deeper_;
};

}  // namespace

// Iterative, so that nesting of any depth uses no stack.
Result<void> Scanner::skip_value() {
  OpenBrackets open;
  for (;;) {
    bool accept_comma;
    {
      const int c = peek_ws();
      switch (c) {
        case -1: return std::unexpected(peek_error(kEofValue));
        case 'n':
          ++p_;
          if (auto r = ident("ull"); !r) return r;
          break;
        case 't':
          ++p_;
          if (auto r = ident("rue"); !r) return r;
          break;
        case 'f':
          ++p_;
          if (auto r = ident("alse"); !r) return r;
          break;
        case '"':
          ++p_;
          if (auto r = skip_string(); !r) return r;
          break;
        case '[':
        case '{':
          ++p_;
          if (auto r = open.push(c == '{'); !r) return std::unexpected(place(std::move(r.error())));
          break;
        default:
          if (c != '-' && !is_digit(static_cast<unsigned char>(c))) {
            return std::unexpected(peek_error(kExpectedValue));
          }
          if (auto r = scan_number(); !r) return std::unexpected(std::move(r.error()));
          break;
      }
      accept_comma = !(c == '[' || c == '{');
    }
    // Close what ends here, then find the next element or member.
    for (;;) {
      if (open.empty()) return {};
      const bool object = open.object();
      const int c = peek_ws();
      if (c == ',' && accept_comma) {
        ++p_;
        break;
      }
      if ((c == ']' && !object) || (c == '}' && object)) {
        ++p_;
        open.pop();
        accept_comma = true;
        continue;
      }
      if (c == -1) return std::unexpected(peek_error(object ? kEofObject : kEofList));
      if (accept_comma) {
        return std::unexpected(peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
      break;
    }
    if (open.object()) {
      const int c = peek_ws();
      if (c == -1) return std::unexpected(peek_error(kEofObject));
      if (c != '"') return std::unexpected(peek_error("key must be a string"));
      ++p_;
      if (auto r = skip_string(); !r) return r;
      if (auto r = colon(); !r) return r;
    }
  }
}

Result<void> Scanner::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

Result<bool> Scanner::seq_has_next(bool& first) {
  const int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(kEofList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++p_;
  const int next = peek_ws();
  if (next == ']') return std::unexpected(peek_error(kTrailingComma));
  if (next == -1) return std::unexpected(peek_error(kEofValue));
  return true;
}

Result<void> Scanner::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    ++p_;
    return {};
  }
  if (c == -1) return std::unexpected(peek_error(kEofList));
  if (c == ',') {
    ++p_;
    if (peek_ws() == ']') return std::unexpected(peek_error(kTrailingComma));
  }
  return std::unexpected(peek_error(kTrailingCharacters));
}

Result<std::optional<std::string_view>> Scanner::next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return std::nullopt;
  if (c == -1) return std::unexpected(peek_error(kEofObject));
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (c == '"') {
    ++p_;
    auto key = string_view();
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<std::string_view>(*key);
  }
  if (c == '}') return std::unexpected(peek_error(kTrailingComma));
  if (c == -1) return std::unexpected(peek_error(kEofValue));
  return std::unexpected(peek_error("key must be a string"));
}

Result<void> Scanner::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++p_;
    return {};
  }
  return std::unexpected(peek_error(c == -1 ? kEofObject : "expected `:`"));
}

Result<void> Scanner::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    ++p_;
    return {};
  }
  if (c == -1) return std::unexpected(peek_error(kEofObject));
  return std::unexpected(peek_error(c == ',' ? kTrailingComma : kTrailingCharacters));
}

Result<void> Scanner::finish() {
  if (peek_ws() != -1) return std::unexpected(peek_error(kTrailingCharacters));
  return {};
}

}  // namespace vemro::json::detail
