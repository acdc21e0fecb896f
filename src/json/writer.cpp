#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "json/number_text.hpp"

namespace vemro::json {

namespace {

// 0: written as is; a letter: written after a backslash; 'u': \u00XX.
constexpr auto kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

std::uint64_t word_at(std::string_view text, std::size_t at) {
  std::uint64_t word;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

// Whether one of the word's eight bytes is a control byte, a quote or a
// backslash (exact as a yes or no, whatever the byte order).
bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

// Whether a byte of the text needs an escape. Most texts hold none: they
// are read eight bytes at a time, the last word overlapping the one before.
bool holds_escape(std::string_view text) {
  if (text.size() < 8) {
    return std::ranges::any_of(text, [](char c) { return kEscapes[static_cast<unsigned char>(c)] != 0; });
  }
  for (std::size_t at = 0; at + 8 < text.size(); at += 8) {
    if (needs_escape(word_at(text, at))) return true;
  }
  return needs_escape(word_at(text, text.size() - 8));
}

}  // namespace

void append_escaped(std::string& out, std::string_view value) {
  if (!holds_escape(value)) {
    out.append(value);
    return;
  }
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char escape = kEscapes[static_cast<unsigned char>(value[i])];
    if (escape == 0) continue;
    out.append(value, run, i - run);
    run = i + 1;
    out += '\\';
    if (escape != 'u') {
      out += escape;
      continue;
    }
    constexpr char kHex[] = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(value[i]);
    out += "u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  out.append(value, run);
}

void append_string(std::string& out, std::string_view value) {
  out += '"';
  append_escaped(out, value);
  out += '"';
}

void Writer::newline_and_indent() {
  out_ += '\n';
  for (std::size_t i = 0; i < open_.size(); ++i) out_ += indent_;
}

// Every value and every key starts here: the separator from the previous
// member or element, then (pretty) the line and the indent.
void Writer::begin_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (has_value_) out_ += ',';
  if (pretty_) newline_and_indent();
}

void Writer::open(char bracket) {
  begin_value();
  out_ += bracket;
  open_ += bracket;
  has_value_ = false;
}

void Writer::close(char bracket) {
  open_.pop_back();
  if (pretty_ && has_value_) newline_and_indent();
  out_ += bracket;
  has_value_ = true;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view key) {
  begin_value();
  append_string(out_, key);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  begin_value();
  out_ += "null";
  has_value_ = true;
}

void Writer::boolean(bool value) {
  begin_value();
  out_ += value ? "true" : "false";
  has_value_ = true;
}

void Writer::number(double value) {
  begin_value();
  append_number(out_, value);
  has_value_ = true;
}

void Writer::signed_integer(std::int64_t value) {
  begin_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  has_value_ = true;
}

void Writer::unsigned_integer(std::uint64_t value) {
  begin_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  has_value_ = true;
}

void Writer::string(std::string_view value) {
  begin_value();
  append_string(out_, value);
  has_value_ = true;
}

}  // namespace vemro::json
