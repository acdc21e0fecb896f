#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vemro::http_server::fuzz {

// Reads the bytes as a request head, once whole and once in pieces whose
// size the first byte chooses, and checks what must hold for any input:
// the reading ends, both readings agree, limits hold, a refusal has one of
// the server's statuses, and a built request names no device with a
// control character. An empty text when all holds, else what failed.
std::string check_request_head(const std::uint8_t* data, std::size_t size);

}  // namespace vemro::http_server::fuzz
