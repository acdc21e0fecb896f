/*
 * Gathers the bytes of a request into lines, the lines into a head, and a finished head into an
 * HttpRequest. HeadParser::feed cuts the stream at each LF: the first line gives the method and
 * target, later ones the fields, until an empty line or the end of the stream finishes the head.
 * The state leaves Reading once, for Done or Refused, and nothing puts it back.
 * RequestHead::framing tells from the fields whether a body can be read.
 */
#include "server/request_head.hpp"

#include "base/ascii_case.hpp"
#include "base/control_text.hpp"
#include "base/read_number.hpp"
#include "base/utf8.hpp"
#include "i18n/trim.hpp"
#include "net/percent_coding.hpp"

namespace vemro::http_server {

namespace {

// Whether Unicode white space starts at the (character boundary) offset.
bool space_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  return i18n::trim_start(rest).size() != rest.size();
}

// The first two words of a line; words are separated by runs of Unicode
// white space. Fewer than two words: none.
std::optional<std::pair<std::string_view, std::string_view>> first_two_words(std::string_view line) {
  std::string_view words[2];
  std::string_view rest = i18n::trim_start(line);
  // "GET /a HTTP/1.1" gives "GET" and "/a", and what follows is not looked at. A line of one word
  // leaves nothing for the second round, which gives none.
  for (auto& word : words) {
    if (rest.empty()) return std::nullopt;
    std::size_t end = 0;
    while (end < rest.size() && !space_at(rest, end)) ++end;
    word = rest.substr(0, end);
    rest = i18n::trim_start(rest.substr(end));
  }
  return std::pair{words[0], words[1]};
}

std::optional<std::string> decoded_field(const RequestHead& head, std::string_view name) {
  const auto value = head.field(name);
  if (!value) return std::nullopt;
  return net::http::percent_decode_keep_plus(*value);
}

}  // namespace

// The view points into `fields`: it holds only while the head is neither changed nor destroyed.
std::optional<std::string_view> RequestHead::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// An unreadable length gives 0 just as a missing one does; only framing() tells them apart.
std::uint64_t RequestHead::content_length() const {
  const auto value = field("content-length");
  if (!value) return 0;
  return base::read_unsigned<std::uint64_t>(*value).value_or(0);
}

Framing RequestHead::framing() const {
  // Looked at first, so that it decides even beside a readable Content-Length.
  if (field("transfer-encoding")) return Framing::TransferCoding;
  const auto value = field("content-length");
  if (!value) return Framing::Length;
  const auto length = base::read_unsigned<std::uint64_t>(*value);
  if (!length) return Framing::UnreadableLength;
  return *length > kMaxBodyBytes ? Framing::TooLong : Framing::Length;
}

std::size_t HeadParser::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (state_ == State::Reading && used < bytes.size()) {
    // With 16,380 bytes gathered, at most 4 more are looked at, so the line cannot outgrow its
    // budget. Room for at least one byte is left, since a full line is taken or refused below.
    const std::string_view chunk = bytes.substr(used, kLineBudget - line_.size());
    const std::size_t lf = chunk.find('\n');
    const std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
    // Tested before anything is kept: at 65,530 bytes a piece of 6 still fits, while one of 10 is
    // refused and not counted as used.
    if (taken_ + take > kHeadBudget) {
      refuse(kHeadTooLarge);
      break;
    }
    line_.append(chunk.substr(0, take));
    used += take;
    taken_ += take;
    // The LF is tested before the length: a line whose LF is its 16,384th byte is whole, and
    // taken.
    if (lf != std::string_view::npos) {
      take_line(line_);
      line_.clear();
    } else if (line_.size() == kLineBudget) {
      refuse(kHeadTooLarge);
    }
  }
  return used;
}

std::size_t HeadParser::held_bytes() const {
  // A field's two texts cost their bookkeeping beside their bytes.
  constexpr std::size_t kFieldCost = sizeof(std::pair<std::string, std::string>);
  return taken_ + line_.capacity() + head_.fields.capacity() * kFieldCost;
}

void HeadParser::end_of_stream() {
  if (state_ != State::Reading) return;
  if (!line_.empty()) {
    take_line(line_);
    line_.clear();
    // The last line may have refused the head: going on would turn that refusal into Done.
    if (state_ != State::Reading) return;
  }
  // Nothing more to read: before a request line that is a bad request,
  // after it the head simply ends.
  if (have_request_line_) {
    finish_head();
  } else {
    refuse(kBadRequest);
  }
}

void HeadParser::take_line(std::string_view line) {
  // Checked on the gathered line, since a character may be split between two feeds. Cutting at LF
  // splits none: that byte is never part of a longer UTF-8 character.
  if (!base::is_valid_utf8(line)) return refuse(kBadRequest);
  if (!have_request_line_) return take_request_line(line);
  take_header_line(line);
}

void HeadParser::take_request_line(std::string_view line) {
  const auto words = first_two_words(line);
  if (!words) return refuse(kBadRequest);
  head_.method = base::to_ascii_upper(words->first);
  head_.target = std::string(words->second);
  have_request_line_ = true;
}

void HeadParser::take_header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // A line of spaces alone is not empty here: having no colon, it is skipped and the head goes on.
  if (line.empty()) return finish_head();
  if (head_.fields.size() >= kMaxHeaderFields) return refuse(kHeadTooLarge);
  // Only the first colon separates: "Host: a:80" gives "host" and "a:80".
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;  // not a field: skipped, not counted
  head_.fields.emplace_back(base::to_ascii_lower(i18n::trim(line.substr(0, colon))),
                            std::string(i18n::trim(line.substr(colon + 1))));
}

void HeadParser::finish_head() { state_ = State::Done; }

void HeadParser::refuse(std::uint16_t status) {
  state_ = State::Refused;
  refusal_ = status;
}

std::optional<HttpRequest> build_request(const RequestHead& head, std::string peer) {
  HttpRequest request;
  request.method = head.method;
  request.target = head.target;
  request.peer = std::move(peer);
  request.authorization = decoded_field(head, "authorization");
  request.client = decoded_field(head, "x-vemro-client");
  request.device = decoded_field(head, "x-vemro-device");
  request.lang = decoded_field(head, "x-vemro-lang");
  // Tested on the decoded text, where "%0A" has become a line feed; an absent field passes.
  for (const auto* name : {&request.client, &request.device}) {
    if (*name && base::has_control_character(**name)) return std::nullopt;
  }
  return request;
}

}  // namespace vemro::http_server
