#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// What crosses between the Duet translator and its owner: the HTTP requests
// the translator wants made, the replies that come back, and the refusals
// of a board's login answer.
namespace vemro::duet {

// Which thread performs a request.
enum class DuetRoute : std::uint8_t {
  Commands = 0,  // one at a time, in order: commands, uploads, replies, logins
  Status = 1,    // one at a time, in order: object-model polls
  Urgent = 2,    // at once, beside everything else
};

struct DuetRequest {
  std::optional<std::uint64_t> session_key;  // sent as "X-Session-Key"
  std::string path;                          // target with its query, from "/"
  std::string body;                          // "rr_upload" only
  std::string_view method = "GET";           // "GET" or "POST"
  std::uint64_t id = 0;
  DuetRoute route = DuetRoute::Commands;
  // A read that changes nothing on the board (the object model, a file's
  // information) may be sent again when the board dropped the connection
  // without answering; a command, an upload, a login or a reply fetch
  // (which empties the board's reply buffer) never is.
  bool safe_to_repeat = false;
};

struct DuetAnswered {
  std::uint16_t status = 0;
  std::string body;  // UTF-8, invalid sequences replaced
};
struct DuetFailed {
  std::string text;  // the transport error, for people
};
using DuetResult = std::variant<DuetAnswered, DuetFailed>;

struct DuetReply {
  std::uint64_t id = 0;
  DuetResult result;
};

// Why a board refused a login (or an upload).
struct DuetError {
  enum Kind : std::uint8_t { PasswordRejected, TooManySessions, Unreadable, Rejected };
  Kind kind = Unreadable;
  std::string detail;     // Unreadable: the reader's message
  std::int64_t code = 0;  // Rejected: the board's "err"

  // In the language of the moment.
  std::string text() const;
};

// The board's answer to "rr_connect".
struct ConnectAnswer {
  std::int64_t err = 0;
  std::uint64_t session_timeout = 0;
  std::string board_type;
  std::optional<std::uint64_t> session_key;
};

// Reads the answer: an object (or an array in the same order) with "err"
// required; the reader's message, with its position, when it cannot.
std::expected<ConnectAnswer, DuetError> read_connect_answer(std::string_view body);

// The board's answer to "rr_gcode", which it gives at once: the code taken,
// with the bytes its command buffer has left, or refused whole because it
// did not fit there ({"err":1}, status 200 all the same), dropped unrun.
struct GcodeAnswer {
  bool taken = true;
  std::optional<std::uint64_t> buffer_free;  // "buff"
};

// A body that says neither is read as taken, as the board's 200 says.
GcodeAnswer read_gcode_answer(std::string_view body);

// Reads an upload answer: accepted when "err" is the integer 0.
std::expected<void, DuetError> parse_upload_answer(std::string_view body);

}  // namespace vemro::duet
