#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "server/http_answer.hpp"

// The two makers that every API answer goes through.
namespace vemro::service {

// The value as compact JSON (keys in the tree's byte order), content type
// "application/json", CORS on. A 204 answer has an empty body.
http_server::HttpAnswer json_response(std::uint16_t status, const nlohmann::json& value);

// json_response of {"error": text}.
http_server::HttpAnswer error_response(std::uint16_t status, std::string_view text);

}  // namespace vemro::service
