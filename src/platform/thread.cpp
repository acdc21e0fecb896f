#include "platform/thread.hpp"

#include <pthread.h>

#include <latch>
#include <memory>
#include <string>
#include <system_error>

namespace vemro::platform {

namespace {

// Linux keeps 15 bytes of a thread's name; a cut never splits a character.
std::string system_name(std::string_view name) {
  constexpr std::size_t kLimit = 15;
  if (name.size() <= kLimit) return std::string(name);
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

}  // namespace

IoResult<std::thread> start_thread(std::string_view name, std::move_only_function<void()> body) {
  try {
    // The thread names itself (naming another thread goes through a file
    // of /proc, a cost paid by every connection of the hub's server), and
    // the name is in place once this returns: both the thread itself and
    // an observer see it.
    auto named = std::make_shared<std::latch>(1);
    std::thread thread([named, name = system_name(name), body = std::move(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      named->count_down();
      named.reset();
      body();
    });
    named->wait();
    return thread;
  } catch (const std::system_error& error) {
    return std::unexpected(io_error_from_errno(error.code().value()));
  }
}

}  // namespace vemro::platform
