#include "server/http_answer.hpp"

#include <fmt/format.h>

#include "i18n/text.hpp"

namespace vemro::http_server {

namespace {

// How long a browser may keep a preflight's answer.
constexpr std::uint32_t kPreflightMaxAgeSeconds = 7200;

HttpAnswer plain_refusal(std::string text) {
  return HttpAnswer{std::move(text), "text/plain; charset=utf-8", 400, true, std::nullopt};
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

std::string answer_head(const HttpAnswer& answer) {
  std::string head = fmt::format("{}{} {}\r\n", kAnswerStart, answer.status, reason_phrase(answer.status));
  if (answer.cors) {
    head +=
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Authorization, Content-Type, X-Vemro-Client, X-Vemro-Device, "
        "X-Vemro-Lang\r\n"
        "Access-Control-Allow-Private-Network: true\r\n";
    // The hub answers 204 only to a preflight (OPTIONS). Without an age a
    // browser asks again after 5 s, and a cross-origin STOP would often
    // pay a round trip first; 2 h is the most Chromium keeps.
    if (answer.status == 204) head += fmt::format("Access-Control-Max-Age: {}\r\n", kPreflightMaxAgeSeconds);
  }
  if (answer.retry_after) head += fmt::format("Retry-After: {}\r\n", *answer.retry_after);
  head += fmt::format(
      "Content-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n\r\n",
      answer.content_type, answer.body_size());
  return head;
}

HttpAnswer bad_request_answer(std::uint16_t status) {
  return HttpAnswer{"bad request", "text/plain", status, true, std::nullopt};
}

HttpAnswer unreadable_length_answer() {
  return plain_refusal(i18n::text_string("Content-Length illisible", "unreadable Content-Length"));
}

HttpAnswer transfer_coding_answer() {
  return plain_refusal(
      i18n::text_string("les corps découpés (chunked) ne sont pas acceptés", "chunked bodies are not accepted"));
}

}  // namespace vemro::http_server
