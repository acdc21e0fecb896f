/*
 * Turns one request into one result: the deadline comes from the body size, the headers from the
 * request, and transport failures and HTTP answers become the two result types.
 */
#include "duet/duet_http.hpp"

#include "base/utf8.hpp"

namespace vemro::duet::duet_http {

std::vector<std::pair<std::string, std::string>> request_headers(const DuetRequest& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (request.session_key) headers.emplace_back("X-Session-Key", std::to_string(*request.session_key));
  if (request.method == "POST") headers.emplace_back("Content-Type", "application/octet-stream");
  return headers;
}

std::chrono::milliseconds timeout_for(std::size_t body_size) {
  // The two terms add up to one millisecond per 100 bytes: 250,000 bytes give 7 s + 500 ms, that
  // is 5 s plus 2,500 ms.
  return std::chrono::seconds(body_size / 100'000 + 5) + std::chrono::milliseconds(body_size / 100 % 1000);
}

DuetResult exchange(net::HttpConnection& connection, const DuetRequest& request) {
  connection.set_timeout(timeout_for(request.body.size()));
  const auto headers = request_headers(request);
  std::vector<net::HeaderPair> borrowed(headers.begin(), headers.end());
  auto response = connection.request(request.method, request.path, borrowed, request.body,
                                     request.safe_to_repeat ? net::Repeat::Safe : net::Repeat::Never);
  // A 401 or a 500 still counts as answered, so callers must look at the status.
  if (!response) return DuetFailed{std::move(response.error().text)};
  return DuetAnswered{response->status, base::utf8_lossy(response->body)};
}

}  // namespace vemro::duet::duet_http
