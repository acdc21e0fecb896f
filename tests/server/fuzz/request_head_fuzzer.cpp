// libFuzzer entry: every input goes through the request-head check; a
// failed property stops the run with the input saved.

#include <cstdio>
#include <cstdlib>

#include "server/fuzz/request_head_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = vemro::http_server::fuzz::check_request_head(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "request head: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
