/*
 * Starts a thread under a given name and compares the name the system reports from inside it with
 * the expected, possibly shortened one.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace vemro::platform {
namespace {

std::string name_seen_inside(std::string_view name) {
  std::string seen;
  auto thread = start_thread(name, [&seen] {
    char buffer[32] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    seen = buffer;
  });
  EXPECT_TRUE(thread.has_value());
  // The thread writes to a local of this function, so it must end before that string is read or
  // returned.
  if (thread) thread->join();
  return seen;
}

TEST(Thread, RunsUnderItsNameCutAtACharacter) {
  // 16 bytes, one more than the 15 Linux keeps beside the terminating null.
  EXPECT_EQ(name_seen_inside("vemro-hub-ecoute"), "vemro-hub-ecout");
  EXPECT_EQ(name_seen_inside("court"), "court");
  // 14 bytes, then a two-byte character that would straddle the limit.
  EXPECT_EQ(name_seen_inside("abcdefghijklmn\xC3\xA9z"), "abcdefghijklmn");
}

}  // namespace
}  // namespace vemro::platform
