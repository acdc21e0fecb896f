#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// What the router or a handler answers, and the two makers that every API
// answer goes through.
namespace vemro::hub {

struct HttpAnswer {
  std::string body;
  std::string content_type;
  std::uint16_t status = 200;
  bool cors = false;  // whether the CORS header fields are written

  bool operator==(const HttpAnswer&) const = default;
};

// "OK", "Not Found"... for the statuses the hub uses; "Error" for others.
std::string_view reason_phrase(std::uint16_t status);

// The status line and header fields of the answer, ending with the empty
// line. Content-Length is the body's length, also for a head-only answer.
std::string answer_head(const HttpAnswer& answer);

// The server's own answer to a request it could not read: 400, 413 or 431,
// plain text "bad request" with the CORS fields.
HttpAnswer bad_request_answer(std::uint16_t status);

}  // namespace vemro::hub

namespace vemro::service {

// The value as compact JSON (keys in the tree's byte order), content type
// "application/json", CORS on. A 204 answer has an empty body.
hub::HttpAnswer json_response(std::uint16_t status, const nlohmann::json& value);

// json_response of {"error": text}.
hub::HttpAnswer error_response(std::uint16_t status, std::string_view text);

}  // namespace vemro::service
