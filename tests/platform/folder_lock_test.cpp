/*
 * Checks a lock file that admits one holder and carries a text about it, which a refused acquire
 * hands back as its error. The lock goes with its holder, whether that is an object leaving its
 * scope or a process being killed, while the file itself may stay behind.
 */
#include "platform/folder_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_ops.hpp"
#include "support/temp_folder.hpp"

namespace vemro::platform {
namespace {

using testing::TempFolder;

TEST(FolderLock, OneHolderAtATimeWhoseDescriptionTheOthersRead) {
  TempFolder folder;
  const auto file = folder / "lock";
  {
    auto held = FolderLock::acquire(file);
    ASSERT_TRUE(held) << held.error().text;
    ASSERT_TRUE(held->describe("pid 12, port 8080"));
    auto second = FolderLock::acquire(file);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (IoError{IoKind::WouldBlock, "pid 12, port 8080"}));
    // A shorter description leaves nothing of the longer one.
    ASSERT_TRUE(held->describe("pid 3"));
    EXPECT_EQ(FolderLock::acquire(file).error().text, "pid 3");
  }
  // Let go with its holder; the file stays.
  EXPECT_TRUE(FolderLock::acquire(file));
  EXPECT_TRUE(platform::is_regular_file(file));
}

TEST(FolderLock, AProcessKilledHoldingItBlocksNoOne) {
  TempFolder folder;
  const auto file = folder / "lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child never leaves this branch, so no destructor lets go of the lock; only its death can.
  if (child == 0) {
    auto held = FolderLock::acquire(file);
    const char byte = held ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  char byte = 0;
  // Blocks until the child has tried for the lock, so the parent's attempt cannot come first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(FolderLock::acquire(file).error().kind, IoKind::WouldBlock);
  ::kill(child, SIGKILL);
  int status = 0;
  // Waiting for the child's end makes sure that its lock is gone before the next attempt.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(FolderLock::acquire(file));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace vemro::platform
