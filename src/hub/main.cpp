#include <string_view>
#include <vector>

#include "hub/hub_program.hpp"
#include "platform/memory.hpp"

namespace {

// Request bodies, job texts and job tables from this size up go back to
// the system when freed, whichever request thread held them: a hub polled
// by many devices for months keeps its memory flat.
constexpr std::size_t kGivenBackBlock = 256 * 1024;

}  // namespace

int main(int argc, char** argv) {
  vemro::platform::give_back_large_blocks(kGivenBackBlock);
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return vemro::hub::run_program(arguments);
}
