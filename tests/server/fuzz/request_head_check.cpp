/*
 * Drives HeadParser over the same bytes twice, gathers each run into an Outcome, and compares the
 * two before looking closer at one of them. Because a difference is reported first, the later
 * checks need only the whole reading. The first property that fails ends the check with its text.
 */
#include "server/fuzz/request_head_check.hpp"

#include <algorithm>
#include <string_view>

#include "base/control_text.hpp"
#include "server/request_head.hpp"

namespace vemro::http_server::fuzz {

namespace {

struct Outcome {
  HeadParser::State state;
  std::uint16_t refusal;
  RequestHead head;
  std::size_t used;
};

Outcome read(std::string_view bytes, std::size_t step) {
  HeadParser parser;
  std::size_t used = 0;
  while (used < bytes.size() && parser.state() == HeadParser::State::Reading) {
    const std::string_view piece = bytes.substr(used, step);
    const std::size_t taken = parser.feed(piece);
    used += taken;
    // A piece taken only in part ends the loop, so a parser that takes nothing cannot make it
    // spin, and used stays the count of bytes it took.
    if (taken < piece.size()) break;
  }
  // Tells the parser that nothing more comes; a state still Reading after this is reported by the
  // caller as a head that never ended.
  parser.end_of_stream();
  return {parser.state(), parser.refusal(), parser.take_head(), used};
}

bool same(const Outcome& a, const Outcome& b) {
  return a.state == b.state && a.refusal == b.refusal && a.used == b.used && a.head.method == b.head.method &&
         a.head.target == b.head.target && a.head.fields == b.head.fields;
}

}  // namespace

std::string check_request_head(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  // The step runs from 1 to 97 and is never zero, which would feed empty pieces: a first byte of
  // 200 gives 200 % 97 = 6, so 7.
  const std::size_t step = 1 + data[0] % 97;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = read(bytes, bytes.size() + 1);
  const Outcome pieces = read(bytes, step);

  if (whole.state == HeadParser::State::Reading) return "the head never ended";
  if (!same(whole, pieces)) return "reading in pieces differs from reading whole";
  if (whole.used > bytes.size()) return "used more bytes than given";
  if (whole.state == HeadParser::State::Refused) {
    const std::uint16_t r = whole.refusal;
    return r == kBadRequest || r == kHeadTooLarge ? "" : "refused with an unknown status";
  }
  const RequestHead& head = whole.head;
  if (head.fields.size() > kMaxHeaderFields) return "kept too many fields";
  if (whole.used > kHeadBudget) return "read a head beyond its budget";
  if (std::any_of(head.method.begin(), head.method.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return "method not upper case";
  }
  if (head.method.empty() || head.target.empty()) return "empty method or target";
  for (const auto& [name, value] : head.fields) {
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      return "field name not lower case";
    }
    if (name.size() > kLineBudget || value.size() > kLineBudget) return "field beyond the line budget";
  }
  if (head.content_length() > kMaxBodyBytes && head.framing() != Framing::TooLong) {
    return "framed a body beyond the limit for reading";
  }
  // A head from which no request can be built has no names to check and passes.
  if (const auto request = build_request(head, "127.0.0.1")) {
    for (const auto* name : {&request->client, &request->device}) {
      if (*name && base::has_control_character(**name)) return "a device name holds a control character";
    }
  }
  return {};
}

}  // namespace vemro::http_server::fuzz
