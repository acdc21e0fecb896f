/*
 * Turns the bodies a Duet board sends back for login, G-code and upload into typed results or a
 * DuetError, and words those errors in French or English. The login answer is read through a
 * record description whose number readers refuse a wrong type or range; the other two are parsed
 * to a JSON value and inspected by hand. An unreadable login or upload body becomes an Unreadable
 * error, while the G-code reader reports no failure and falls back on its defaults.
 */
#include "duet/duet_request.hpp"

#include <limits>

#include "i18n/text.hpp"
#include "json/content.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace vemro::duet {

namespace {

// A signed 64-bit integer; a float or a larger number is refused.
struct I64 {
  using value_type = std::int64_t;
  std::int64_t make() const { return 0; }
  json::Result<void> read(json::Source& source, std::int64_t& out) const {
    json::Content content;
    if (auto r = source.capture(content); !r) return r;
    if (content.kind == json::Content::Kind::Signed) {
      out = content.signed_value;
      return {};
    }
    // 9223372036854775807 still fits and is converted; 9223372036854775808 falls through to the
    // error below instead of wrapping to a negative number.
    if (content.kind == json::Content::Kind::Unsigned &&
        content.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(content.unsigned_value);
      return {};
    }
    // A whole number that is too large is reported as a bad value, and content of another kind,
    // such as text, as a bad type.
    const json::Error error = content.kind == json::Content::Kind::Unsigned
                                  ? json::invalid_value(content.found(), "i64")
                                  : json::invalid_type(content.found(), "i64");
    return std::unexpected(source.place(error));
  }
  void write(json::Sink& sink, std::int64_t value) const { sink.signed_integer(value); }
};

// An unsigned 64-bit integer.
struct U64 {
  using value_type = std::uint64_t;
  std::uint64_t make() const { return 0; }
  json::Result<void> read(json::Source& source, std::uint64_t& out) const {
    auto value = source.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!value) return std::unexpected(std::move(value.error()));
    out = *value;
    return {};
  }
  void write(json::Sink& sink, std::uint64_t value) const { sink.unsigned_integer(value); }
};

// Built on the first call and shared afterwards. The order of the fields matters, since an answer
// given as an array is matched by position.
const json::Record<ConnectAnswer>& connect_record() {
  static const json::Record<ConnectAnswer> record("R", json::required("err", &ConnectAnswer::err, I64{}),
                                                  json::field("sessionTimeout", &ConnectAnswer::session_timeout, U64{}),
                                                  json::field("boardType", &ConnectAnswer::board_type),
                                                  json::field("sessionKey", &ConnectAnswer::session_key, U64{}));
  return record;
}

DuetError unreadable(std::string detail) { return DuetError{DuetError::Unreadable, std::move(detail), 0}; }

}  // namespace

std::string DuetError::text() const {
  switch (kind) {
    case PasswordRejected:
      return i18n::text_string("mot de passe de la carte Duet refusé", "Duet board password rejected");
    case TooManySessions:
      return i18n::text_string("la carte Duet n'accepte plus de connexion (trop de sessions ouvertes)",
                               "the Duet board accepts no more connections (too many open sessions)");
    case Unreadable:
      return i18n::format("réponse illisible de la carte Duet : {}", "unreadable response from the Duet board: {}",
                          detail);
    case Rejected:
      return i18n::format("la carte Duet a refusé la demande (code {})",
                          "the Duet board rejected the request (code {})", code);
  }
  return {};
}

// Succeeds for any well-formed answer, even one whose "err" refuses the login;
// accept_connect_reply judges that number.
std::expected<ConnectAnswer, DuetError> read_connect_answer(std::string_view body) {
  auto answer = json::read_text(body, connect_record());
  if (!answer) return std::unexpected(unreadable(answer.error().text()));
  return *answer;
}

GcodeAnswer read_gcode_answer(std::string_view body) {
  GcodeAnswer answer;
  const auto value = json::parse_value(body);
  if (!value || !value->is_object()) return answer;
  if (const auto err = value->find("err"); err != value->end() && err->is_number_integer()) {
    // {"err":0} gives true, {"err":1} and {"err":-1} give false. The sign is tested first so that
    // a negative number is not converted to unsigned.
    answer.taken = err->is_number_unsigned() && err->get<std::uint64_t>() == 0;
  }
  if (const auto buff = value->find("buff"); buff != value->end() && buff->is_number_unsigned()) {
    answer.buffer_free = buff->get<std::uint64_t>();
  }
  return answer;
}

std::expected<void, DuetError> parse_upload_answer(std::string_view body) {
  auto value = json::parse_value(body);
  if (!value) return std::unexpected(unreadable(value.error().text()));
  // Null stands for both a body that is no object and an object without "err", so one test below
  // covers the two.
  const json::Value* err = value->is_object() && value->contains("err") ? &(*value)["err"] : nullptr;
  if (err == nullptr || !err->is_number_integer()) {
    // The first 80 characters, cut at a character boundary.
    std::size_t end = 0;
    // Counts characters, not bytes: 80 two-byte characters leave end at 160.
    for (std::size_t count = 0; end < body.size() && count < 80; ++count) {
      ++end;
      while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
    }
    return std::unexpected(unreadable(std::string(body.substr(0, end))));
  }
  if (err->is_number_unsigned() && err->get<std::uint64_t>() == 0) return {};
  // Either signedness reaches the code, so {"err":-3} is reported as -3.
  return std::unexpected(DuetError{
      DuetError::Rejected,
      {},
      err->is_number_unsigned() ? static_cast<std::int64_t>(err->get<std::uint64_t>()) : err->get<std::int64_t>()});
}

}  // namespace vemro::duet
