#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_ops.hpp"

// What the hub answers to a request, and how the server writes it.
namespace vemro::http_server {

// A body sent from a file (a front-end file): read from the disk as the
// peer takes it, a short one whole with the head, a longer one piece by
// piece, so that an answer holds only the piece in hand, however large the
// file and however many peers read it. Each piece
// is read only while the file is as it was when it was asked for: one
// changed meanwhile (replaced, rewritten, cut) ends the answer short, its
// connection closed, rather than mixing two versions.
struct FileBody {
  std::filesystem::path path;
  platform::FileStamp stamp;  // its size is the body's length

  bool operator==(const FileBody&) const = default;
};

struct HttpAnswer {
  std::string body;
  std::string content_type;
  std::uint16_t status = 200;
  bool cors = false;  // whether the CORS header fields are written
  // Seconds a client must wait before it asks again (Retry-After).
  std::optional<std::uint32_t> retry_after;
  // Sent in place of `body`.
  std::optional<FileBody> file = std::nullopt;

  std::uint64_t body_size() const { return file ? file->stamp.size : body.size(); }

  bool operator==(const HttpAnswer&) const = default;
};

// How every answer begins, whatever its status: a request that waits for a
// thread may be sent these bytes first.
inline constexpr std::string_view kAnswerStart = "HTTP/1.1 ";

// "OK", "Not Found"... for the statuses the hub uses; "Error" for others.
std::string_view reason_phrase(std::uint16_t status);

// The status line and header fields of the answer, ending with the empty
// line. Content-Length is the body's length (the file's when there is
// one), also for a head-only answer.
std::string answer_head(const HttpAnswer& answer);

// The server's own answer to a request it could not read: 400, 413 or 431,
// plain text "bad request" with the CORS fields.
HttpAnswer bad_request_answer(std::uint16_t status);

// The answer to a request whose body cannot be delimited: 400, plain text
// with the CORS fields, the reason in the hub's language.
HttpAnswer unreadable_length_answer();
HttpAnswer transfer_coding_answer();

}  // namespace vemro::http_server
