#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "duet/duet_request.hpp"
#include "net/http_connection.hpp"

// One HTTP exchange with a Duet board.
namespace vemro::duet::duet_http {

// "X-Session-Key" when the request has one, then "Content-Type:
// application/octet-stream" for a POST.
std::vector<std::pair<std::string, std::string>> request_headers(const DuetRequest& request);

// 5 s, plus 1 ms for every whole 100 bytes of the body.
std::chrono::milliseconds timeout_for(std::size_t body_size);

// Performs the request on the connection (which connects when it must, and
// sends once more on a fresh socket only when a kept one failed before the
// board could take the request, or, for a request safe to repeat, when the
// board closed it unanswered). The answer's body is read as UTF-8.
DuetResult exchange(net::HttpConnection& connection, const DuetRequest& request);

}  // namespace vemro::duet::duet_http
