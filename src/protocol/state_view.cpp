#include "protocol/state_view.hpp"

#include <array>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "protocol/state_json.hpp"

namespace vemro::vue {

namespace {

constexpr std::string_view kConsoleKey = "console";

// Written as the value tree of console_rows would be: keys in byte order.
void write_console_rows(std::string& out, std::span<const machine::Notice> lines) {
  // Each row's bytes before its text, by notice level: a comma (left out
  // before the first row) and the row up to the text's opening quote.
  std::array<std::string, 256> starts;
  out += '[';
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string& start = starts[lines[i].level];
    if (start.empty()) start = R"(,{"kind":")" + std::string(console_kind(lines[i].level)) + R"(","text":")";
    out.append(start, i == 0 ? 1 : 0);
    json::append_escaped(out, lines[i].text);
    out += R"("})";
  }
  out += ']';
}

// The bytes of the rows when no text needs an escape.
std::size_t console_size(std::span<const machine::Notice> lines) {
  constexpr std::size_t kFixed = std::string_view(R"(,{"kind":"","text":""})").size();
  std::size_t size = 2;
  for (const machine::Notice& line : lines) size += kFixed + console_kind(line.level).size() + line.text.size();
  return size;
}

}  // namespace

void StateView::write_compact(std::string& out) const {
  const auto* members = object_.get_ptr<const nlohmann::json::object_t*>();
  if (members == nullptr) {
    json::write_compact(out, object_);
    return;
  }
  // The rest of a state takes a few kilobytes.
  out.reserve(out.size() + console_size(console_) + 4096);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : *members) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, key);
    out += ':';
    if (key == kConsoleKey) {
      write_console_rows(out, console_);
    } else {
      json::write_compact(out, value);
    }
  }
  out += '}';
}

std::string StateView::to_compact() const {
  std::string out;
  write_compact(out);
  return out;
}

nlohmann::json StateView::into_value() && {
  object_[kConsoleKey] = console_rows(console_);
  console_.clear();
  return std::move(object_);
}

}  // namespace vemro::vue
