/*
 * Builds the API's JSON answers; error_response goes through json_response, so an error gets the
 * same content type, CORS flag and 204 rule.
 */
#include "hub/api_answer.hpp"

#include "json/value.hpp"

namespace vemro::service {

http_server::HttpAnswer json_response(std::uint16_t status, const nlohmann::json& value) {
  http_server::HttpAnswer answer{{}, "application/json", status, true, std::nullopt};
  if (status != 204) answer.body = json::to_compact(value);
  return answer;
}

http_server::HttpAnswer error_response(std::uint16_t status, std::string_view text) {
  return json_response(status, json::Value{{"error", std::string(text)}});
}

}  // namespace vemro::service
