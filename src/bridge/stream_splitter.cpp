/*
 * Cuts the outgoing byte stream into real-time bytes, trimmed lines and framed files, through a
 * state machine whose buffers outlive each call. split() sends a byte to the line or header buffer
 * according to mode_, and takes file content in runs. STX leads to the header, LF from there to
 * the body, and the last content byte back to lines. encode_file_frame() writes the frame that
 * this reader takes apart.
 */
#include "bridge/stream_splitter.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "base/utf8.hpp"
#include "i18n/trim.hpp"

namespace vemro::bridge {

namespace {

constexpr unsigned char kStx = 0x02;
constexpr unsigned char kUs = 0x1F;

// Outside quotes, each byte of a non-ASCII character counts as real-time: "é" (0xC3 0xA9) gives
// two items and adds nothing to the line.
bool is_real_time(unsigned char byte) {
  return byte == 0x18 || byte == 0x19 || byte == '!' || byte == '?' || byte == '~' || byte >= 0x80;
}

std::string lossy(std::string_view bytes) {
  std::string text;
  base::append_utf8_lossy(bytes, text);
  return text;
}

}  // namespace

std::vector<StreamItem> StreamSplitter::split(std::string_view bytes) {
  std::vector<StreamItem> items;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (mode_ == Mode::FileBody) {
      // Content is taken in runs, uninterpreted.
      const std::size_t wanted = static_cast<std::size_t>(announced_ - file_content_.size());
      // With 10 bytes announced, 4 held and 20 left in this call, 6 are taken here and the other
      // 14 go back to line reading.
      const std::size_t count = std::min(wanted, bytes.size() - at);
      file_content_.append(bytes.substr(at, count));
      at += count;
      if (file_content_.size() == announced_) emit_file(items);
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    if (mode_ == Mode::FileHeader) {
      if (byte == '\n') {
        end_header(items);
      } else {
        header_.push_back(static_cast<char>(byte));
      }
      continue;
    }
    line_byte(byte, items);
  }
  return items;
}

void StreamSplitter::line_byte(unsigned char byte, std::vector<StreamItem>& items) {
  // Quoted bytes are plain text, so '?', STX and UTF-8 letters stay in the line. LF still ends it,
  // so an unclosed quote cannot swallow the lines that follow.
  if (in_quote_) {
    if (byte == '\n') return end_line(items);
    if (byte == '"') in_quote_ = false;
    line_.push_back(static_cast<char>(byte));
    return;
  }
  if (is_real_time(byte)) {
    // The line being assembled waits: the byte acts before it.
    items.push_back(StreamItem{StreamItem::RealTime{byte}});
    return;
  }
  switch (byte) {
    // A frame may open in the middle of a line: line_ is left alone, and the line goes on after
    // the content.
    case kStx:
      mode_ = Mode::FileHeader;
      header_.clear();
      file_name_.clear();
      file_content_.clear();
      return;
    case '\r': return;
    case '\n': return end_line(items);
    default:
      if (byte == '"') in_quote_ = true;
      line_.push_back(static_cast<char>(byte));
  }
}

void StreamSplitter::end_line(std::vector<StreamItem>& items) {
  const std::string text = lossy(line_);
  line_.clear();
  in_quote_ = false;
  const std::string_view trimmed = i18n::trim(text);
  if (!trimmed.empty()) items.push_back(StreamItem{StreamItem::Line{std::string(trimmed)}});
}

void StreamSplitter::end_header(std::vector<StreamItem>& items) {
  const std::string header = lossy(header_);
  header_.clear();
  const std::size_t us = header.find(static_cast<char>(kUs));
  std::string_view length_text = "0";
  if (us == std::string::npos) {
    file_name_ = header;
  } else {
    file_name_ = header.substr(0, us);
    length_text = std::string_view(header).substr(us + 1);
  }
  // A header without US is all name and keeps the length text "0".
  const auto length = base::read_unsigned<std::uint64_t>(i18n::trim(length_text));
  announced_ = length && *length <= kMaxContent ? *length : 0;
  mode_ = Mode::FileBody;
  file_content_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced_, kMaxReserve)));
  // Without this, an empty file would wait for the next byte of the stream before coming out.
  if (announced_ == 0) emit_file(items);
}

void StreamSplitter::emit_file(std::vector<StreamItem>& items) {
  items.push_back(StreamItem{StreamItem::File{std::move(file_name_), std::move(file_content_)}});
  // A moved-from string has no specified value, so both are cleared before the next frame.
  file_name_.clear();
  file_content_.clear();
  announced_ = 0;
  mode_ = Mode::Line;
}

std::vector<StreamItem> split_outgoing(StreamSplitter& splitter, std::string_view bytes) {
  return splitter.split(bytes);
}

std::string encode_file_frame(std::string_view name, std::string_view content) {
  std::string frame;
  // The 16 spare bytes hold STX, US, LF and up to 13 length digits.
  frame.reserve(name.size() + content.size() + 16);
  frame.push_back(static_cast<char>(kStx));
  frame.append(name);
  frame.push_back(static_cast<char>(kUs));
  fmt::format_to(std::back_inserter(frame), "{}", content.size());
  frame.push_back('\n');
  frame.append(content);
  return frame;
}

}  // namespace vemro::bridge
